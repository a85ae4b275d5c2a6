#!/usr/bin/env bash
# Runs the meeting recording benchmark (five minutes of speech on both streams by default)
# inside the private PulseAudio fixture of the meeting integration tests.
# Usage: tests/bench/meeting.sh [PATH_TO_MEETING_BENCH] [SECONDS] [PAUSE_SECONDS]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
BIN="${1:-$ROOT/build/release/host/meeting_bench}"
exec bash "$ROOT/scripts/itest/meeting.sh" "$(realpath "$BIN")" "${2:-300}" "${3:-1.5}"
