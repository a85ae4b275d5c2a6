#!/usr/bin/env bash
# Runs the offline library's benchmarks against a build of the app and the local service under a
# private virtual display: page load to the list with the service running and stopped, opening a
# stored note, search as the user types over 10,000 notes and the walk's request rate, each beside
# the same figure without the library. Run it inside a private network namespace (the service uses
# its fixed port): unshare --net --mount --propagation private bash -c 'ip link set lo up && tests/bench/library.sh'
# Usage: tests/bench/library.sh [PATH_TO_PINDRAL]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../scripts/lib.sh"
run_app_bench "$HERE/library_bench.mjs" "${1:-}"
