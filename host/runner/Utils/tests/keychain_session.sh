#!/bin/bash
# Runs the keychain cases against a real Secret Service on a private session bus:
#   dbus-run-session -- keychain_session.sh <test binary>
set -euo pipefail
binary=$1
for tool in gnome-keyring-daemon secret-tool dbus-send; do
  if ! command -v "$tool" >/dev/null; then
    echo "keychain session: $tool missing; skipped" >&2
    exit 77
  fi
done
home=$(mktemp -d "${TMPDIR:-/tmp}/keychain-session-$$-XXXXXX")
keyring=""
cleanup() {
  if [ -n "$keyring" ]; then kill "$keyring" 2>/dev/null || true; fi
  rm -rf "$home"
}
trap cleanup EXIT
export HOME=$home XDG_DATA_HOME=$home/data XDG_RUNTIME_DIR=$home/run
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# A fresh login keyring, unlocked with a throw-away password, becomes the default collection.
printf 'session-password' |
  gnome-keyring-daemon --foreground --unlock --components=secrets >"$home/keyring.out" 2>&1 &
keyring=$!
owned=""
for _ in $(seq 100); do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null |
      grep -q 'boolean true'; then
    owned=yes
    break
  fi
  sleep 0.1
done
if [ -z "$owned" ]; then
  echo "keychain session: the Secret Service did not start" >&2
  cat "$home/keyring.out" >&2
  exit 1
fi
ZYVRA_SECRET_SESSION=1 timeout 120 "$binary" --gtest_filter='KeychainSessionTest.*'
