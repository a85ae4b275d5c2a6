#!/usr/bin/env bash
# Runs every benchmark once at its smallest size, so that none can rot unseen: each must complete
# and print its figures. The figures mean nothing at these sizes and no time is ever checked.
# Usage: tests/bench/smoke.sh [BUILD_DIR]   (default build/dev)
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../scripts/lib.sh"
BUILD="$(realpath "${1:-$ROOT/build/dev}")"
LOGS="$(mktemp -d)"
on_exit 'rm -rf "$LOGS"'
failed=()

# Runs one benchmark; it passes when it ends with status 0 and its output matches every pattern.
bench() {
  local name="$1" patterns="$2"
  shift 2
  local log="$LOGS/$name.log" started=$SECONDS
  if "$@" >"$log" 2>&1; then
    local pattern missing=""
    while IFS= read -r pattern; do
      grep -qE -- "$pattern" "$log" || missing+=" '$pattern'"
    done <<<"$patterns"
    if [ -z "$missing" ]; then
      echo "bench smoke: $name printed its figures ($((SECONDS - started)) s)"
      return 0
    fi
    echo "bench smoke: $name printed no line matching$missing" >&2
  else
    echo "bench smoke: $name failed" >&2
  fi
  tail -30 "$log" >&2
  failed+=("$name")
}

bench routes "BM_AppPage.* ns
BM_ScriptChunk.* ns" \
  "$BUILD/host/routes_bench" --benchmark_min_time=0.001
bench export-core "^full export through the bindings: [0-9.]+ s
^resident memory: " \
  env BENCH_SCALE=0.001 "$BUILD/host/export_bench"
bench meeting "^recording: [0-9.]+ s wall
^real-time factor" \
  bash "$HERE/meeting.sh" "$BUILD/host/meeting_bench" 4
bench service "^note read \(service\) +[0-9]+ req +[0-9]+ req/s
^mutation \(update-note\) \(bare\) +[0-9]+ req
^  mutation \(update-note\) +[0-9.]+x" \
  env BENCH_REQUESTS=20 BENCH_SECONDS=2 BENCH_CONCURRENCY=2 BENCH_ROUNDS=1 node "$ROOT/service/bench/load.js"
bench service-changes "^update-note without HTTP: [0-9.]+ us of CPU a change" \
  env BENCH_CHANGES=900 BENCH_ROUNDS=1 BENCH_WARMUP_CHANGES=90 node "$ROOT/service/bench/changes.js"
bench relay "^  one room at a time +p50 [0-9.]+ ms
^  service memory per connection" \
  env BENCH_ROOMS=2 BENCH_PEERS=3 BENCH_ROUNDS=2 node "$ROOT/service/bench/relay.js"
bench desktop "^bridge round trip, 10 calls: mean [0-9.]+ ms
^cold start to the first interactive screen \(median of 1\): Pindral [0-9]+ ms" \
  env BENCH_RUNS=1 BENCH_BRIDGE_CALLS=10 BENCH_ROUTES_MIN_TIME=0.001 \
  bash "$HERE/run.sh" "$BUILD/host/pindral"
bench export-app "total in the page: [0-9.]+ s" \
  env BENCH_SCALE=0.001 bash "$HERE/export.sh" "$BUILD/host/pindral"
bench workspace-export "collection in the page \(click to dialog on screen, less the host's decode [0-9.]+ s and validation [0-9.]+ s\): [0-9.-]+ s
^  host write" \
  env BENCH_SCALE=0.01 bash "$HERE/workspace_export.sh" "$BUILD/host/pindral"
bench notes "first screen after its data arrived: median [0-9.]+ ms
^  the whole 200 KB note in the editor after opening it: median [0-9.]+ ms
^keystroke to paint in the 200 KB note" \
  env BENCH_NOTES=50 BENCH_KEYS=10 bash "$HERE/notes.sh" "$BUILD/host/pindral"
bench library "^walk: [0-9]+ list requests
^page load to the list on screen, service running: with the library
^search results after the keystroke" \
  env BENCH_NOTES=50 BENCH_RUNS=1 BENCH_NO_LIST_WAIT_MS=2000 bash "$HERE/library.sh" "$BUILD/host/pindral"
bench drawings "^open a drawing of [0-9]+ elements to interactive: first [0-9.]+ ms
^save the [0-9]+-element drawing" \
  env BENCH_ELEMENTS=50 BENCH_RUNS=2 bash "$HERE/drawings.sh" "$BUILD/host/pindral"
bench collab "^  last keystroke in the app to the other editor holding the same text: p50 [0-9]+ ms
^  last keystroke at the other editor to the app showing the same text: p50 [0-9]+ ms
^public page, a keystroke in the app to the page showing it: p50 [0-9]+ ms" \
  env BENCH_ROUNDS=1 BENCH_CAST_ROUNDS=1 BENCH_BURST=2 bash "$HERE/collab.sh" "$BUILD/host/pindral"
bench recorder "^end of a spoken phrase to its line in the open note
^dictation, end of speech to the text at the caret
^  page memory: [0-9.]+ MiB at the start" \
  env BENCH_PHRASES=1 BENCH_DICTATIONS=1 BENCH_LONG_SECONDS=3 BENCH_PAUSE_MS=300 bash "$HERE/recorder.sh" "$BUILD/host/pindral"

if [ ${#failed[@]} -gt 0 ]; then
  echo "bench smoke: failed: ${failed[*]}" >&2
  exit 1
fi
