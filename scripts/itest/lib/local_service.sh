# Starts the local Pindral service (service/) for an integration test: a free loopback port, a
# database in a folder of the caller's, no general rate limit (the tests make many quick calls
# from one address). Source this file, then:
#   start_local_service DIR    # exports PINDRAL_TEST_SERVICE_ORIGIN (http://127.0.0.1:PORT)
#                              # (a free port, or LOCAL_SERVICE_PORT when set)
#   stop_local_service         # ends it; safe to call twice and from an EXIT trap
# It runs with its test flag (the tests read sign-up codes from its /dev/mailbox). The service's
# console goes to DIR/service.log, which is printed when the service does not come up.

LOCAL_SERVICE_PID=""

start_local_service() {
  local dir="$1"
  local root
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)"
  if ! command -v node >/dev/null 2>&1; then
    echo "local service: node is not installed" >&2
    return 1
  fi
  if [ ! -d "$root/service/node_modules/better-sqlite3" ]; then
    echo "local service: its packages are missing; run 'npm ci' in $root/service" >&2
    return 1
  fi
  local log="$dir/service.log"
  : >"$log"
  # `timeout` bounds the service's life even if this script is killed without running its traps.
  PINDRAL_SERVICE_PORT="${LOCAL_SERVICE_PORT:-0}" PINDRAL_SERVICE_DB="$dir/service.db" PINDRAL_RATE_LIMIT=0 \
    timeout 900 node "$root/service/src/main.js" --test >"$log" 2>&1 </dev/null &
  LOCAL_SERVICE_PID=$!
  local origin=""
  # The service prints its address once it listens; it starts in well under a second.
  for _ in $(seq 1 400); do
    origin="$(sed -n 's/^listening on \(http:\/\/127\.0\.0\.1:[0-9]*\)$/\1/p' "$log")"
    [ -n "$origin" ] && break
    if ! kill -0 "$LOCAL_SERVICE_PID" 2>/dev/null; then break; fi
    sleep 0.05
  done
  if [ -z "$origin" ]; then
    echo "local service: it did not start; its output:" >&2
    cat "$log" >&2
    stop_local_service
    return 1
  fi
  export PINDRAL_TEST_SERVICE_ORIGIN="$origin"
}

stop_local_service() {
  if [ -n "$LOCAL_SERVICE_PID" ]; then
    kill -TERM "$LOCAL_SERVICE_PID" 2>/dev/null || true
    wait "$LOCAL_SERVICE_PID" 2>/dev/null || true
    LOCAL_SERVICE_PID=""
  fi
}
