#!/usr/bin/env bash
# Runs the workspace export benchmark against a release build under a private virtual display:
# the largest valid export, from the page through the bridge to disk.
# Usage: tests/bench/export.sh [PATH_TO_PINDRAL]   (BENCH_RUNS=n repeats it)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../scripts/lib.sh"
BIN="${1:-$ROOT/build/release/host/pindral}"
export PINDRAL_BIN="$(realpath "$BIN")"
SANDBOX="$(mktemp -d)"
trap 'rm -rf "$SANDBOX"' EXIT
export HOME="$SANDBOX/home" XDG_CONFIG_HOME="$SANDBOX/config" XDG_CACHE_HOME="$SANDBOX/cache" \
  XDG_DATA_HOME="$SANDBOX/data" XDG_RUNTIME_DIR="$SANDBOX/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
start_virtual_display
dbus-run-session -- node "$HERE/export_bench.mjs"
