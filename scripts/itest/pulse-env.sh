# Sourced by the audio fixtures: starts a private, headless PulseAudio daemon for this test run and
# stops it on exit. Null sinks "speaker" (the default output, whose monitor is the other
# participants) and "micfeed", and a remap source "virtmic" over micfeed's monitor as the default
# microphone. Tests play speech into the microphone with `paplay --device=micfeed` and into the
# speaker with `paplay --device=speaker`. Leaves the run's folder in $work.
set -u
work=$(mktemp -d /tmp/pindral-pulse-XXXXXX)
export XDG_RUNTIME_DIR=$work/run
export HOME=$work/home
export XDG_CONFIG_HOME=$work/config
export PULSE_SERVER=unix:$work/native
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$HOME" "$XDG_CONFIG_HOME"
cat > "$work/daemon.pa" <<PA
load-module module-native-protocol-unix auth-anonymous=1 socket=$work/native
load-module module-null-sink sink_name=speaker
load-module module-null-sink sink_name=micfeed
load-module module-remap-source source_name=virtmic master=micfeed.monitor
set-default-sink speaker
set-default-source virtmic
PA
pulseaudio -n -F "$work/daemon.pa" --daemonize=no --exit-idle-time=-1 --disallow-exit \
  --log-target=file:"$work/pulse.log" 2>/dev/null &
pulse_daemon=$!
pulse_cleanup() {
  kill "$pulse_daemon" 2>/dev/null
  wait "$pulse_daemon" 2>/dev/null
  rm -rf "$work"
}
trap pulse_cleanup EXIT
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done

# Runs the test program and shows the daemon's log when it fails.
run_with_pulse() {
  "$@"
  local status=$?
  [ $status -ne 0 ] && tail -20 "$work/pulse.log" >&2
  return $status
}
