#!/usr/bin/env bash
# Runs the seeded-workspace export benchmark: a build of the app and the local service under a
# private virtual display, the export started from the settings' export panel. Run it inside a
# private network namespace (the service uses its fixed port):
# unshare --net --mount --propagation private bash -c 'ip link set lo up && tests/bench/workspace_export.sh'
# Usage: tests/bench/workspace_export.sh [PATH_TO_PINDRAL]   (BENCH_RUNS=n repeats the export;
# BENCH_SCALE=0.01 shrinks the workspace)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../scripts/lib.sh"
# The benchmark clicks the interface's English texts.
export LANGUAGE=en_US
run_app_bench "$HERE/workspace_export_bench.mjs" "${1:-}"
