#!/bin/bash
# Runs "$@" on a private D-Bus session bus that activates no services (so no installed file
# manager can answer), with HOME and the XDG data and configuration folders in a temporary
# folder. The tests put their own desktop entry and mimeapps.list there, start their own fake
# org.freedesktop.FileManager1 on the bus, and find the folder in $PINDRAL_ITEST_WORK.
set -u
work=$(mktemp -d /tmp/pindral-reveal-XXXXXX)
trap 'rm -rf "$work"' EXIT
export HOME=$work/home
export XDG_CONFIG_HOME=$work/config
export XDG_DATA_HOME=$work/data
export XDG_RUNTIME_DIR=$work/run
export PINDRAL_ITEST_WORK=$work
unset XDG_CURRENT_DESKTOP DISPLAY WAYLAND_DISPLAY
mkdir -p -m 700 "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
cat > "$work/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$work/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
dbus-run-session --config-file="$work/bus.conf" -- "$@"
