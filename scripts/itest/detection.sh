#!/bin/bash
# Runs "$@" against a private, headless PulseAudio daemon (a null sink "speaker", and a remap
# source "virtmic" over the null sink micfeed's monitor as the default microphone), with a
# desktop entry "Meeting Recorder" whose program is a copy of pacat, named in
# $PINDRAL_ITEST_RECORDER, so the scan can find an application by its entry.
source "$(dirname "${BASH_SOURCE[0]}")/pulse-env.sh"
export XDG_DATA_HOME=$work/data
export PINDRAL_ITEST_RECORDER=$work/bin/meetingrec
mkdir -p -m 700 "$XDG_DATA_HOME/applications" "$work/bin"
cp "$(command -v pacat)" "$PINDRAL_ITEST_RECORDER"
cat > "$XDG_DATA_HOME/applications/meetingrec.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Meeting Recorder
Exec="$PINDRAL_ITEST_RECORDER" --record
DESKTOP
run_with_pulse "$@"
