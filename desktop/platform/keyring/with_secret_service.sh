#!/bin/bash
# Runs a keyring test binary three times, each with a temporary HOME and XDG_RUNTIME_DIR:
#   1. with no session bus at all, and 2. on a private bus where nothing provides the Secret
#   Service: the NoSecretService* tests (QUELMAR_KEYRING_PEER=none);
#   3. on a private bus with a real gnome-keyring-daemon, unlocked: every other test
#   (QUELMAR_KEYRING_PEER=live), or those QUELMAR_KEYRING_TESTS names (a gtest filter), for a
#   binary that holds other tests too.
# A missing dbus-run-session or gnome-keyring-daemon is a failure, never a skip.
# Usage: with_secret_service.sh TEST_BINARY [gtest arguments...]
set -euo pipefail

bin=$1
shift

for tool in dbus-run-session gnome-keyring-daemon; do
  if ! command -v "$tool" >/dev/null; then
    echo "with_secret_service.sh: $tool is not installed" >&2
    exit 1
  fi
done

tmp=$(mktemp -d "${TMPDIR:-/tmp}/quelmar-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home" "$tmp/run"
chmod 700 "$tmp/home" "$tmp/run"
export HOME=$tmp/home
export XDG_RUNTIME_DIR=$tmp/run
export XDG_DATA_HOME=$tmp/home/.local/share
export XDG_CONFIG_HOME=$tmp/home/.config
unset GNOME_KEYRING_CONTROL DISPLAY WAYLAND_DISPLAY

echo "== no session bus"
DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-such-bus" QUELMAR_KEYRING_PEER=none \
  "$bin" --gtest_filter='NoSecretService*' "$@"

# A session bus without service directories, so nothing can be activated on it.
cat >"$tmp/bare-bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/run</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
echo "== session bus without a Secret Service"
QUELMAR_KEYRING_PEER=none dbus-run-session --config-file="$tmp/bare-bus.conf" -- \
  "$bin" --gtest_filter='NoSecretService*' "$@"

echo "== gnome-keyring-daemon"
# The daemon leaves with the bus when dbus-run-session ends.
QUELMAR_KEYRING_PEER=live dbus-run-session -- bash -c '
  set -euo pipefail
  eval "$(printf %s quelmar-test | gnome-keyring-daemon --unlock --components=secrets)"
  bin=$1
  shift
  exec "$bin" "$@"' with-keyring "$bin" --gtest_filter="${QUELMAR_KEYRING_TESTS:--NoSecretService*}" "$@"
