#!/bin/bash
# Runs "$@" against a private, headless PulseAudio daemon (a null sink "speaker", and a remap
# source "virtmic" over the null sink micfeed's monitor as the default microphone), with a
# desktop entry "Meeting Recorder" whose program is a copy of pacat, named in
# $PINDRAL_ITEST_RECORDER, so the scan can find an application by its entry.
set -u
work=$(mktemp -d /tmp/pindral-pulse-XXXXXX)
export XDG_RUNTIME_DIR=$work/run
export HOME=$work/home
export XDG_CONFIG_HOME=$work/config
export PULSE_SERVER=unix:$work/native
export XDG_DATA_HOME=$work/data
export PINDRAL_ITEST_RECORDER=$work/bin/meetingrec
mkdir -p -m 700 "$XDG_RUNTIME_DIR" "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME/applications" \
  "$work/bin"
cp "$(command -v pacat)" "$PINDRAL_ITEST_RECORDER"
cat > "$XDG_DATA_HOME/applications/meetingrec.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Meeting Recorder
Exec="$PINDRAL_ITEST_RECORDER" --record
DESKTOP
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
"$@"
status=$?
[ $status -ne 0 ] && tail -20 "$work/pulse.log" >&2
exit $status
