#!/usr/bin/env bash
# Runs the end-to-end tests against the real app: a private X display with openbox, a private
# D-Bus session, and a throw-away home folder, so nothing of the user's desktop is touched.
# Usage: run.sh PATH_TO_PINDRAL
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
source "$HERE/../../scripts/lib.sh"

export PINDRAL_BIN="$(realpath "$1")"
export PINDRAL_ARTIFACTS="${PINDRAL_ARTIFACTS:-$ROOT/build/e2e-artifacts}"
mkdir -p "$PINDRAL_ARTIFACTS"
SANDBOX="$(mktemp -d)"
trap 'rm -rf "$SANDBOX"' EXIT
export HOME="$SANDBOX/home" XDG_CONFIG_HOME="$SANDBOX/config" XDG_DATA_HOME="$SANDBOX/data" \
  XDG_CACHE_HOME="$SANDBOX/cache" XDG_RUNTIME_DIR="$SANDBOX/run"
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"

# The sign-in tests talk to the local service on 127.0.0.1 only.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY

start_virtual_display
# The app keeps sessions and its storage key in the Secret Service: the private bus gets a
# gnome-keyring whose login collection is created and unlocked with a throw-away password.
dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(head -c 24 /dev/urandom | base64 | tr -d "\n" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  exec node --test --test-concurrency=1 "$@"
' e2e "$HERE"/*.test.mjs 2> >(grep -v -E "SystemPrompter|gcr-prompter|^$" >&2)
