#!/bin/bash
# Runs "$@" against a private, headless PulseAudio daemon: null sinks "speaker" (the default
# output, whose monitor is the other participants) and "micfeed", and a remap source "virtmic"
# over micfeed's monitor as the default microphone. Tests play speech into the microphone with
# `paplay --device=micfeed` and into the speaker with `paplay --device=speaker`.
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
daemon=$!
cleanup() {
  kill "$daemon" 2>/dev/null
  wait "$daemon" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
for _ in $(seq 100); do
  pactl info >/dev/null 2>&1 && break
  sleep 0.1
done
# A fresh null sink delivers nothing for a moment: wait until the virtual microphone yields data.
timeout 10 parec --device=virtmic --raw 2>/dev/null | head -c 4096 >/dev/null
"$@"
status=$?
[ $status -ne 0 ] && tail -20 "$work/pulse.log" >&2
exit $status
