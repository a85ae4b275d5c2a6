#!/usr/bin/env bash
# Runs the workspace export benchmark against a release build under a private virtual display:
# the largest valid export, from the page through the bridge to disk.
# Usage: tests/bench/export.sh [PATH_TO_PINDRAL]   (BENCH_RUNS=n repeats it; BENCH_SCALE=0.01
# shrinks the workload)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../scripts/lib.sh"
run_app_bench "$HERE/export_bench.mjs" "${1:-}"
