#!/usr/bin/env bash
# Runs the note-writing benchmarks against a build of the app and the local service under a
# private virtual display: the first screen of a 10,000-note list, opening a 200 KB note from the
# list, and keystroke to paint in it. Run it inside a private network namespace (the service uses
# its fixed port): unshare --net --mount --propagation private bash -c 'ip link set lo up && tests/bench/notes.sh'
# Usage: tests/bench/notes.sh [PATH_TO_PINDRAL]
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../scripts/lib.sh"
run_app_bench "$HERE/notes_bench.mjs" "${1:-}"
