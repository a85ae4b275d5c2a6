#!/usr/bin/env bash
# Runs the recording and voice typing benchmarks against a build of the app and the local service
# under a private virtual display, with a private PulseAudio daemon whose virtual microphone hears
# LibriVox speech: phrase to its line in the open note, dictated phrase to the text at the caret,
# and (with BENCH_LONG_SECONDS) the page's memory over a long recording. Run it inside a private
# network namespace (the service uses its fixed port):
#   unshare --net --mount --propagation private bash -c 'ip link set lo up && tests/bench/recorder.sh'
# Usage: [BENCH_PHRASES=20] [BENCH_DICTATIONS=20] [BENCH_LONG_SECONDS=3600] tests/bench/recorder.sh [PATH_TO_PINDRAL]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../scripts/lib.sh"
# The benchmark presses buttons by their English names.
export LANGUAGE=en_US
run_app_bench "$HERE/recorder_bench.mjs" "${1:-}"
