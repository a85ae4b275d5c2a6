#!/usr/bin/env bash
# Runs the live collaboration benchmarks against a build of the app and the local service under a
# private virtual display: two editors of one note converging, and a public page following the
# app's typing. Run it inside a private network namespace (the service uses its fixed port):
# unshare --net --mount --propagation private bash -c 'ip link set lo up && tests/bench/collab.sh'
# Usage: tests/bench/collab.sh [PATH_TO_PINDRAL]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../scripts/lib.sh"
run_app_bench "$HERE/collab_bench.mjs" "${1:-}"
