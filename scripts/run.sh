#!/usr/bin/env bash
# Installs what is missing, builds everything, starts the local Pindral service with a demo
# account, and runs the app against it.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Sessions and the storage key live in the desktop's Secret Service. Without a desktop session
# (a server, a container) the app runs in a private session with a throw-away keyring and a
# throw-away profile, which is removed when the app ends.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -z "${PINDRAL_PRIVATE_SESSION:-}" ]; then
  install_debian_packages
  say "No desktop session: running in a private one with a temporary keyring and profile"
  export PINDRAL_PRIVATE_SESSION=1
  exec dbus-run-session -- bash "${BASH_SOURCE[0]}" "$@"
fi
if [ -n "${PINDRAL_PRIVATE_SESSION:-}" ]; then
  PROFILE_DIR="$(mktemp -d)"
  export XDG_DATA_HOME="$PROFILE_DIR/data" XDG_CONFIG_HOME="$PROFILE_DIR/config" \
    XDG_CACHE_HOME="$PROFILE_DIR/cache"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
  eval "$(head -c 24 /dev/urandom | base64 | tr -d '\n' | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
fi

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
stop_all() {
  [ -n "$SERVICE_PID" ] && kill "$SERVICE_PID" 2>/dev/null
  [ -n "${PROFILE_DIR:-}" ] && rm -rf "$PROFILE_DIR"
  true
}
on_exit stop_all
trap 'exit 130' INT TERM
if [ -f "$ROOT/service/package.json" ]; then
  say "Starting the local Pindral service"
  (cd "$ROOT/service" && exec node src/main.js) &
  SERVICE_PID=$!
  for _ in $(seq 1 100); do
    curl -fsS "http://127.0.0.1:8788/account/session/config" >/dev/null 2>&1 && break
    sleep 0.2
  done
  (cd "$ROOT/service" && npm run --silent seed) || true
  # The service mails nothing: sign-up and password reset codes appear on its console and in an
  # owner-only file beside its database.
  DATA_HOME="${XDG_DATA_HOME:-$HOME/.local/share}"
  [[ "$DATA_HOME" = /* ]] || DATA_HOME="$HOME/.local/share"
  say "Mailed codes (sign-up, password reset) are printed above and kept in $DATA_HOME/pindral-service/mailbox.jsonl"
fi

say "Starting Pindral"
"$APP" "$@"
