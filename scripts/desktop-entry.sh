#!/usr/bin/env bash
# Installs a desktop entry for the current user and makes it the default handler of "pindral:"
# links, so that links from browsers and other apps reach Pindral.
# Usage: desktop-entry.sh PATH/TO/ENTRY.desktop   (the build writes one beside the program)
set -euo pipefail
entry="$1"
apps="${XDG_DATA_HOME:-$HOME/.local/share}/applications"
name="$(basename "$entry")"
mkdir -p "$apps"
install -m 0644 "$entry" "$apps/$name"
if command -v update-desktop-database >/dev/null 2>&1; then
  update-desktop-database "$apps"
fi
if command -v xdg-mime >/dev/null 2>&1; then
  xdg-mime default "$name" x-scheme-handler/pindral
fi
