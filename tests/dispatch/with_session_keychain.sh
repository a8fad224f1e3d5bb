#!/bin/sh
# Runs a command inside a private D-Bus session whose GNOME Keyring is unlocked, writing only under
# a temporary folder that is removed afterwards. The keyring is unlocked before anything asks for
# the Secret Service: a daemon that D-Bus starts on demand would have no login keyring.
# Usage: with_session_keychain.sh COMMAND [ARG ...]
set -eu
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/run" "$T/home/.local/share"
chmod 700 "$T/run"
sed "s#<listen>unix:tmpdir=/tmp</listen>#<listen>unix:dir=$T/run</listen>#" /usr/share/dbus-1/session.conf >"$T/dbus.conf"
env -u DISPLAY HOME="$T/home" XDG_RUNTIME_DIR="$T/run" XDG_DATA_HOME="$T/home/.local/share" \
  OSKEL_TEST_SESSION_KEYCHAIN=1 \
  dbus-run-session --config-file="$T/dbus.conf" -- sh -c \
  'printf %s test-pass | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec "$@"' sh "$@"
