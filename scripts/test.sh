#!/usr/bin/env bash
# Installs what is missing, builds everything, and runs every test: core unit tests (plain, under
# ASan+UBSan and under TSan), integration tests against real services (plain and under
# ASan+UBSan), the web client's and the service's tests, end-to-end tests of the real app under
# Xvfb (plain and under ASan+UBSan), and every benchmark once at its smallest size.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

install_all
# A sanitizer's report names the call stack that led to it, so an intermittent one can be traced
# from the run that met it.
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
failed=()
step() {
  local name="$1" started=$SECONDS
  shift
  say "$name"
  if "$@"; then :; else failed+=("$name"); fi
  say "$name: $((SECONDS - started)) s"
}

build_preset dev
step "Core unit tests" ctest --preset dev -L unit -j "$JOBS"
# The integration programs each start their own fixtures (a private PulseAudio daemon, D-Bus session
# or network namespace), and most of their time is spent waiting on real-time audio, so three run
# at once. Under ASan+UBSan the recogniser needs most of a core to keep up with the audio, and on two
# cores it fell behind with the others beside it, so that run stays one program at a time.
step "Integration tests" ctest --preset dev -L integration -j 3
# One ASan+UBSan build of the whole app serves its unit, integration and end-to-end tests. Leak
# checking stays on for the core's unit tests; where GLib, GTK and WebKit run, their caches that
# live until exit would be reported as leaks, so it is off there. The sanitizer presets keep line
# tables only (-g1): their reports still name files and lines, and they build in a third less time.
build_preset asan-ubsan
step "Core unit tests under ASan+UBSan" run_gtest_shards "$ROOT/build/asan-ubsan/host/pindral_core_tests"
step "Integration tests under ASan+UBSan" env ASAN_OPTIONS=detect_leaks=0 ctest --preset asan-ubsan -L integration
build_preset tsan
step "Core unit tests under TSan" run_gtest_shards "$ROOT/build/tsan/host/pindral_core_tests"
step "Web client tests" bash -c "cd '$ROOT/web' && npm test --silent"
if [ -f "$ROOT/service/package.json" ]; then
  step "Service tests" bash -c "cd '$ROOT/service' && npm test --silent"
fi
step "End-to-end tests" bash "$ROOT/tests/e2e/run.sh" "$ROOT/build/dev/host/pindral"
# Under ASan+UBSan the end-to-end run leaves out the files whose features live in the web client
# alone (the host only serves their pages and carries their requests, which every other file
# exercises too): that saves a quarter of the run, and each file still runs in the plain run above.
web_only_e2e="attachments boards collab library pages queue"
asan_e2e=()
for f in "$ROOT"/tests/e2e/*.test.mjs; do
  [[ " $web_only_e2e " == *" $(basename "$f" .test.mjs) "* ]] || asan_e2e+=("$f")
done
step "End-to-end tests under ASan+UBSan" env ASAN_OPTIONS=detect_leaks=0 PINDRAL_ARTIFACTS="$ROOT/build/e2e-artifacts/asan-ubsan" \
  bash "$ROOT/tests/e2e/run.sh" "$ROOT/build/asan-ubsan/host/pindral" "${asan_e2e[@]}"
step "Benchmarks, once at the smallest sizes" bash "$ROOT/tests/bench/smoke.sh" "$ROOT/build/dev"

if [ ${#failed[@]} -gt 0 ]; then
  say "Failed: ${failed[*]}"
  exit 1
fi
say "All test steps passed"
