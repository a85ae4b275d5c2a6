#!/bin/bash
# Runs "$@" against a private, headless PulseAudio daemon with a virtual microphone.
source "$(dirname "${BASH_SOURCE[0]}")/pulse-env.sh"
# A fresh null sink delivers nothing for a moment: wait until the virtual microphone yields data.
timeout 10 parec --device=virtmic --raw 2>/dev/null | head -c 4096 >/dev/null
run_with_pulse "$@"
