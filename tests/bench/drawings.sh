#!/usr/bin/env bash
# Runs the drawing benchmarks against a build of the app and the local service under a
# private virtual display: opening a 2,000-element drawing, saving it, and the cold start with
# the drawing editor in the tree. Run it inside a private network namespace (the service uses
# its fixed port): unshare --net --mount --propagation private bash -c 'ip link set lo up && tests/bench/drawings.sh'
# Usage: tests/bench/drawings.sh [PATH_TO_PINDRAL]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../scripts/lib.sh"
run_app_bench "$HERE/drawings_bench.mjs" "${1:-}"
