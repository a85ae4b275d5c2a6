#!/usr/bin/env bash
# Installs what is missing, builds everything, starts the local Pindral service with a demo
# account, and runs the app against it.
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"

# Sessions and the storage key live in the desktop's Secret Service. Without a desktop session
# (a server, a container) the app runs in a private session with a throw-away keyring and a
# throw-away profile, which is removed when the app ends. The private bus, and the services it
# starts for the app (the keyring's prompter, the desktop portal, the accessibility bus), write
# their messages to session.log in the profile folder, not to the terminal.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  install_debian_packages
  say "No desktop session: running in a private one with a temporary keyring and profile"
  PINDRAL_PRIVATE_SESSION=1
  PROFILE_DIR="$(mktemp -d)"
  dbus-daemon --session --nofork --print-address=3 3>"$PROFILE_DIR/bus.address" \
    2>>"$PROFILE_DIR/session.log" </dev/null &
  BUS_PID=$!
  on_exit 'kill $BUS_PID 2>/dev/null'
  for _ in $(seq 1 100); do
    [ -s "$PROFILE_DIR/bus.address" ] && break
    sleep 0.05
  done
  export DBUS_SESSION_BUS_ADDRESS="$(head -n 1 "$PROFILE_DIR/bus.address")"
  export XDG_DATA_HOME="$PROFILE_DIR/data" XDG_CONFIG_HOME="$PROFILE_DIR/config" \
    XDG_CACHE_HOME="$PROFILE_DIR/cache"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME"
  eval "$(head -c 24 /dev/urandom | base64 | tr -d '\n' |
    gnome-keyring-daemon --unlock --components=secrets 2>>"$PROFILE_DIR/session.log")"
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
if [ -n "${PINDRAL_PRIVATE_SESSION:-}" ]; then
  # The private bus started before the display existed; the services it starts for the app (the
  # desktop portal, the keyring's prompter) must find the display too.
  dbus-update-activation-environment DISPLAY ${WAYLAND_DISPLAY:+WAYLAND_DISPLAY} ${XAUTHORITY:+XAUTHORITY}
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
