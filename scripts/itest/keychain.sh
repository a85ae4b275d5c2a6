#!/usr/bin/env bash
# Runs the keychain integration tests inside a private D-Bus session with a gnome-keyring whose
# login collection is created and unlocked with a throw-away password. HOME and the XDG folders
# point into a temporary folder, so the user's own keyring is never touched.
#
# The program runs twice: first every test but those that lock the collection, then those alone.
# A locked collection can only be unlocked again through the desktop's password prompt, so the
# locking tests come last, with a virtual display (Xvfb with openbox) on which gnome-keyring's
# real prompter shows; the tests answer it with xdotool, typing the keyring's password, which
# they find in PINDRAL_TEST_KEYRING_PASSWORD.
#
# Session keeping is tested against the local Pindral service, started here on a free port with
# a database in the temporary folder; the tests find it through PINDRAL_TEST_SERVICE_ORIGIN.
# Usage: keychain.sh <gtest program> [arguments...]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../lib.sh"
source "$(dirname "${BASH_SOURCE[0]}")/lib/local_service.sh"

work=$(mktemp -d)
on_exit 'stop_local_service; rm -rf "$work"'
trap 'exit 143' TERM
trap 'exit 130' INT
mkdir -p "$work/home" "$work/config" "$work/data" "$work/cache" "$work/runtime"
chmod 700 "$work/runtime"

export HOME="$work/home"
export XDG_CONFIG_HOME="$work/config"
export XDG_DATA_HOME="$work/data"
export XDG_CACHE_HOME="$work/cache"
export XDG_RUNTIME_DIR="$work/runtime"
# The tests talk to servers on 127.0.0.1 only.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY no_proxy NO_PROXY
start_local_service "$work"
start_virtual_display

# The keyring daemon ends with the private bus. Services the bus starts (the prompter) learn the
# display through the bus's activation environment.
dbus-run-session -- bash -c '
  set -euo pipefail
  dbus-update-activation-environment DISPLAY
  PINDRAL_TEST_KEYRING_PASSWORD="$(head -c 24 /dev/urandom | base64 | tr -d "\n/+=")"
  export PINDRAL_TEST_KEYRING_PASSWORD
  eval "$(printf %s "$PINDRAL_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  "$@" --gtest_filter="-*Locked*"
  "$@" --gtest_filter="*Locked*"
' keychain-itest "$@" 2> >(grep -v -E "fd limit|SystemPrompter|gcr-prompter|cannot open display|^$" >&2)
