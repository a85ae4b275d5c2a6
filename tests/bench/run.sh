#!/usr/bin/env bash
# Runs the desktop benchmarks against a release build under a private virtual display.
# Usage: tests/bench/run.sh [PATH_TO_PINDRAL]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../scripts/lib.sh"
BIN="${1:-$ROOT/build/release/host/pindral}"
export PINDRAL_BIN="$(realpath "$BIN")"
export PINDRAL_DIST="$(dirname "$PINDRAL_BIN")/../carried/frontend/dist"
SANDBOX="$(mktemp -d)"
trap 'rm -rf "$SANDBOX"' EXIT
export HOME="$SANDBOX/home" XDG_CONFIG_HOME="$SANDBOX/config" XDG_CACHE_HOME="$SANDBOX/cache" \
  XDG_DATA_HOME="$SANDBOX/data" XDG_RUNTIME_DIR="$SANDBOX/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
start_virtual_display
"$(dirname "$PINDRAL_BIN")/routes_bench" --benchmark_min_time=0.5
dbus-run-session -- node "$HERE/desktop_bench.mjs"
