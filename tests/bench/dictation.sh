#!/usr/bin/env bash
# Runs the dictation benchmark (the LibriVox clips four times by default) inside the private
# PulseAudio fixture of the dictation integration tests.
# Usage: tests/bench/dictation.sh [PATH_TO_DICTATION_BENCH] [ROUNDS]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BIN="${1:-$ROOT/build/release/host/dictation_bench}"
exec bash "$ROOT/scripts/itest/dictation.sh" "$(realpath "$BIN")" "${2:-4}"
