#!/usr/bin/env bash
# Runs "$@" inside a private D-Bus session with an unlocked gnome-keyring and a temporary home,
# so the agents' integration tests store and remove real keyring items without touching the
# user's own keyring. The local Pindral service runs on a free port with a database in the
# temporary folder, named to the tests in PINDRAL_TEST_SERVICE_ORIGIN. Exits with the program's
# status.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/lib/local_service.sh"

if [[ $# -lt 1 ]]; then
  echo "usage: $0 PROGRAM [ARGS...]" >&2
  exit 2
fi

scratch=$(mktemp -d)
cleanup() {
  stop_local_service
  rm -rf "$scratch"
}
trap cleanup EXIT
trap 'exit 143' TERM
trap 'exit 130' INT

export HOME="$scratch/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$scratch/runtime"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The tests talk to the service on 127.0.0.1 only.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
mkdir -p "$scratch/service"
start_local_service "$scratch/service"

# The inner script starts the keyring daemon on the private bus; the daemon creates and unlocks
# the login keyring with the password it reads on standard input, and its environment lines
# (GNOME_KEYRING_CONTROL ...) are exported before the program runs. dbus-run-session ends the bus
# and everything started on it when the program returns.
dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(printf "%s" "pindral-test-keyring" |
          gnome-keyring-daemon --unlock --components=secrets | sed "s/^/export /")"
  "$@"
' agents-itest "$@"
