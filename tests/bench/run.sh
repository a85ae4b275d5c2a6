#!/usr/bin/env bash
# Runs the desktop benchmarks against a release build under a private virtual display.
# Usage: tests/bench/run.sh [PATH_TO_PINDRAL]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../scripts/lib.sh"
BIN="${1:-$ROOT/build/release/host/pindral}"
export PINDRAL_BIN="$(realpath "$BIN")"
export PINDRAL_DIST="$(dirname "$PINDRAL_BIN")/../carried/frontend/dist"
enter_sandbox
start_virtual_display
"$(dirname "$PINDRAL_BIN")/routes_bench" --benchmark_min_time="${BENCH_ROUTES_MIN_TIME:-0.5}"
# The app keeps its storage key in the Secret Service: a private keyring, as a new user has one.
with_private_keyring node "$HERE/desktop_bench.mjs"
