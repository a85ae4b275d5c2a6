#!/usr/bin/env bash
# Runs "$@" inside a private D-Bus session with an unlocked gnome-keyring and a temporary home,
# so the agents' integration tests store and remove real keyring items without touching the
# user's own keyring. The local Pindral service runs on a free port with a database in the
# temporary folder, named to the tests in PINDRAL_TEST_SERVICE_ORIGIN. Exits with the program's
# status.
#
# As root, the run gets private network and mount namespaces, so that it can look like a desktop
# session to a program that is given almost no environment, as MCP clients start servers: the
# session bus listens at the per-user runtime folder's "bus" socket (/run/user/UID, a tmpfs here)
# and the service at the deployment's own address. PINDRAL_ITEST_DESKTOP_BUS=1 tells the tests.
set -euo pipefail
if [[ -z "${PINDRAL_ITEST_PRIVATE:-}" && $EUID -eq 0 ]] &&
  unshare --net --mount --pid --fork --mount-proc --propagation private true 2>/dev/null; then
  # In a PID namespace of its own, everything the run starts (bus, keyring) ends with it.
  PINDRAL_ITEST_PRIVATE=1 exec unshare --net --mount --pid --fork --mount-proc --propagation private \
    bash "${BASH_SOURCE[0]}" "$@"
fi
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
if [[ -n "${PINDRAL_ITEST_PRIVATE:-}" ]]; then
  ip link set lo up
  mount -t tmpfs -o mode=0755 tmpfs /run/user
  mkdir -m 700 "/run/user/$(id -u)"
  export XDG_RUNTIME_DIR="/run/user/$(id -u)"
  # The deployment's own service address, which the skill's script uses when nothing names another.
  LOCAL_SERVICE_PORT="$(node -e 'console.log(new URL(JSON.parse(require("fs").readFileSync(process.argv[1], "utf8")).apiOrigin).port)' \
    "$(dirname "${BASH_SOURCE[0]}")/../../config/${PINDRAL_PROFILE:-local}.json")"
  export LOCAL_SERVICE_PORT
fi
start_local_service "$scratch/service"

# The inner script starts the keyring daemon on the private bus; the daemon creates and unlocks
# the login keyring with the password it reads on standard input, and its environment lines
# (GNOME_KEYRING_CONTROL ...) are exported before the program runs. dbus-run-session ends the bus
# and everything started on it when the program returns.
keyring_and_run='
  set -euo pipefail
  eval "$(printf "%s" "pindral-test-keyring" |
          gnome-keyring-daemon --unlock --components=secrets | sed "s/^/export /")"
  "$@"
'
if [[ -n "${PINDRAL_ITEST_PRIVATE:-}" ]]; then
  bus_pid="$(dbus-daemon --session --address="unix:path=$XDG_RUNTIME_DIR/bus" --fork --print-pid)"
  status=0
  DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus" PINDRAL_ITEST_DESKTOP_BUS=1 \
    bash -c "$keyring_and_run" agents-itest "$@" || status=$?
  kill "$bus_pid" 2>/dev/null || true
  exit "$status"
fi
dbus-run-session -- bash -c "$keyring_and_run" agents-itest "$@"
