#!/usr/bin/env bash
# Installs what is missing, builds everything, starts the local Pindral service with a demo
# account, and runs the app against it.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

install_all
build_preset release
APP="$ROOT/build/release/host/pindral"
# "pindral:" links from browsers and other apps start (or reach) this build.
say "Registering Pindral as the handler of pindral: links"
bash "$ROOT/scripts/desktop-entry.sh" "$ROOT"/build/release/host/*.Pindral.desktop

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  start_virtual_display
  say "No display found: started a virtual one (Xvfb with openbox) on $DISPLAY"
fi

SERVICE_PID=""
if [ -f "$ROOT/service/package.json" ]; then
  say "Starting the local Pindral service"
  (cd "$ROOT/service" && npm run --silent start) &
  SERVICE_PID=$!
  trap '[ -n "$SERVICE_PID" ] && kill $SERVICE_PID 2>/dev/null; kill ${OPENBOX_PID:-} ${XVFB_PID:-} 2>/dev/null || true' EXIT
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:8788/account/session/config" >/dev/null 2>&1 && break
    sleep 0.2
  done
  (cd "$ROOT/service" && npm run --silent seed) || true
fi

say "Starting Pindral"
"$APP" "$@"
