#!/usr/bin/env bash
# Runs the workspace export benchmark against a release build under a private virtual display:
# the largest valid export, from the page through the bridge to disk.
# Usage: tests/bench/export.sh [PATH_TO_PINDRAL]   (BENCH_RUNS=n repeats it; BENCH_SCALE=0.01
# shrinks the workload)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../scripts/lib.sh"
BIN="${1:-$ROOT/build/release/host/pindral}"
export PINDRAL_BIN="$(realpath "$BIN")"
enter_sandbox
start_virtual_display
# The page needs its local encryption key from the keyring before it opens: a private, unlocked
# one, as the end-to-end tests have.
with_private_keyring node "$HERE/export_bench.mjs"
