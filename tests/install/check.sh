#!/usr/bin/env bash
# Installs the built app under a throw-away prefix and checks the layout the updater relies on,
# the desktop entry and the AppStream metainfo (with the desktop's own validators), the release
# archive and the Debian package.
# Usage: check.sh BUILD_DIR
set -euo pipefail
BUILD="$(realpath "$1")"
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib.sh"
enter_sandbox  # the install registers the "pindral:" handler for the (throw-away) user
fail() { echo "FAIL: $*" >&2; exit 1; }
version="$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$BUILD/CMakeCache.txt")"
id="app.pindral.Pindral"
# A per-user installation, where the desktop looks for the user's own entries.
prefix="$HOME/.local"
export XDG_DATA_HOME="$prefix/share"
tree="$prefix/lib/pindral/pindral-$version"

cmake --install "$BUILD" --prefix "$prefix" >/dev/null

# The self-updating layout.
[[ "$(readlink "$prefix/lib/pindral/current")" == "pindral-$version" ]] || fail "current link"
[[ "$(readlink "$prefix/bin/pindral")" == "../lib/pindral/current/bin/pindral" ]] || fail "bin link"
[[ -x "$prefix/bin/pindral" && "$(realpath "$prefix/bin/pindral")" == "$tree/bin/pindral" ]] || fail "program"
for base in "$tree/share" "$prefix/share"; do
  for size in 16 24 32 48 64 128 256 512; do
    png="$base/icons/hicolor/${size}x${size}/apps/$id.png"
    [[ "$(identify -format '%wx%h' "$png")" == "${size}x${size}" ]] || fail "icon $png"
  done
  [[ -f "$base/icons/hicolor/scalable/apps/$id.svg" ]] || fail "scalable icon in $base"
  appstreamcli validate --no-net --pedantic "$base/metainfo/$id.metainfo.xml" || fail "metainfo in $base"
  grep -q "<release version=\"$version\"" "$base/metainfo/$id.metainfo.xml" || fail "release in metainfo"
done

# Both desktop entries validate; the installed one starts bin/pindral and handles pindral: links.
for entry in "$prefix/share/applications/$id.desktop" "$tree/share/applications/$id.desktop"; do
  desktop-file-validate "$entry" || fail "desktop entry $entry"
  grep -qx "Icon=$id" "$entry" || fail "icon name in $entry"
  grep -qx "MimeType=x-scheme-handler/pindral;" "$entry" || fail "scheme handler in $entry"
done
grep -qx "Exec=\"$prefix/bin/pindral\" %u" "$prefix/share/applications/$id.desktop" || fail "Exec"
[[ "$(xdg-mime query default x-scheme-handler/pindral)" == "$id.desktop" ]] || fail "handler registration"

# The release archive holds exactly the version's tree, under one top folder, and runs from
# wherever it is unpacked.
cmake --build "$BUILD" --target release-archive >/dev/null
archive="$BUILD/pindral-$version-linux-$(uname -m).tar.gz"
tar -tzf "$archive" > "$SANDBOX/listing"
if grep -v -E "^pindral-$version(/|$)" "$SANDBOX/listing"; then fail "entries outside the top folder"; fi
for f in bin/pindral "share/applications/$id.desktop" "share/metainfo/$id.metainfo.xml" \
  "share/icons/hicolor/256x256/apps/$id.png"; do
  grep -qx "pindral-$version/$f" "$SANDBOX/listing" || fail "archive lacks $f"
done
mkdir "$SANDBOX/unpacked"
tar -xzf "$archive" -C "$SANDBOX/unpacked"
[[ -x "$SANDBOX/unpacked/pindral-$version/bin/pindral" ]] || fail "unpacked program"

# The Debian package: the same installation under /usr.
(cd "$SANDBOX" && cpack -G DEB --config "$BUILD/CPackConfig.cmake" -B "$SANDBOX/deb" >/dev/null)
deb="$(ls "$SANDBOX"/deb/pindral_"$version"_*.deb)"
dpkg-deb -f "$deb" Package Version | tr '\n' ' ' | grep -q "Package: pindral Version: $version" || fail "deb control"
dpkg-deb -c "$deb" > "$SANDBOX/deb-listing"
for f in "./usr/lib/pindral/pindral-$version/bin/pindral" "./usr/bin/pindral -> ../lib/pindral/current/bin/pindral" \
  "./usr/lib/pindral/current -> pindral-$version" "./usr/share/applications/$id.desktop" \
  "./usr/share/metainfo/$id.metainfo.xml"; do
  grep -qF -- "$f" "$SANDBOX/deb-listing" || fail "deb lacks $f"
done
echo "install layout, desktop entry, metainfo, release archive and Debian package: ok"
