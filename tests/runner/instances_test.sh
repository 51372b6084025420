#!/usr/bin/env bash
# Single instance and replacement of le_varlette, on a private session bus and display
# (run through tests/support/with-display), with a throw-away home and keyring (tests/platform/with-keyring).
set -euo pipefail
program=${1:?usage: instances_test.sh path/to/le_varlette}
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null || true; rm -rf "$work"' EXIT

owner_pid() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID fr.levarlette.LeVarlette 2>/dev/null |
    sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}
# Every wait is for a condition; the limits only bound a test that would otherwise hang, and are
# generous because a loaded machine starts the program slowly.
wait_until() {  # wait_until SECONDS COMMAND...: true once COMMAND succeeds, false when the time is up
  local limit=$(( $1 * 10 )); shift
  for _ in $(seq 1 "$limit"); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}
owned_by() { [ "$(owner_pid)" = "$1" ]; }
wait_for_owner() {  # waits until the bus name belongs to process $1
  wait_until 60 owned_by "$1" && return 0
  echo "FAIL: the application id never belonged to pid $1 (owner: $(owner_pid))"; return 1
}
window_shown() { xwininfo -root -tree 2>/dev/null | grep '"Brelo"' | grep -q '1100x760'; }
gone() { ! kill -0 "$1" 2>/dev/null; }
fail() { echo "FAIL: $*"; exit 1; }

# The first instance becomes the primary one and registers the facilities in their fixed order.
G_MESSAGES_DEBUG=all "$program" >"$work/first.log" 2>&1 &
first=$!
wait_for_owner "$first"
wait_until 60 grep -q 'facility registered: WindowControlFacility' "$work/first.log" || true
expected="DeepLinksFacility AudioPlaybackFacility FileDropFacility EmojiPickerFacility FileChooserFacility SecretStorageFacility WebRtcFacility ClipboardFacility AudioRecordingFacility ScreenInfoFacility TrayFacility UrlOpenerFacility WindowControlFacility"
got=$(sed -n 's/.*facility registered: \([A-Za-z]*\).*/\1/p' "$work/first.log" | tr '\n' ' ' | sed 's/ $//')
[ "$got" = "$expected" ] || fail "facilities registered as [$got], expected [$expected]"
echo "ok: facilities registered in order"

# The window is shown once the first frame is ready.
# The runner creates it at 1280x720; the application then prepares it at 1100x760 before it is shown.
wait_until 60 window_shown || fail "no 1100x760 window titled Brelo: $(xwininfo -root -tree | grep Brelo)"
echo "ok: window shown, at the size the application prepared"

# A second start of the same installation activates the first and ends with status 0.
status=0
timeout 60 "$program" >"$work/second.log" 2>&1 || status=$?
[ "$status" -eq 0 ] || fail "second instance ended with status $status"
kill -0 "$first" 2>/dev/null || fail "the first instance is gone"
[ "$(owner_pid)" = "$first" ] || fail "the first instance no longer owns the application id"
echo "ok: second start ended with 0, first instance kept"

# "--remplace" closes the running instance; the new process takes over and keeps running.
"$program" --remplace >"$work/third.log" 2>&1 &
third=$!
wait_for_owner "$third"
wait_until 30 gone "$first" || fail "the replaced instance still runs"
grep -q "Autre Varlette ouvert (.*, pid $first) : ferm" "$work/third.log" || fail "no replacement message: $(cat "$work/third.log")"
sleep 0.5
kill -0 "$third" 2>/dev/null || fail "the replacing instance did not stay"
echo "ok: --remplace replaced the running instance"

# The primary instance ends cleanly on the terminate signal.
kill -TERM "$third"
status=0; wait "$third" || status=$?
[ "$status" -eq 0 ] || fail "terminated instance ended with status $status"
echo "ok: terminate signal ends the primary instance with status 0"

# Terminated as soon as it owns the application id, while its start-up work still runs (on the
# worker threads too), an instance still ends cleanly.
"$program" >"$work/fourth.log" 2>&1 &
fourth=$!
wait_for_owner "$fourth"
kill -TERM "$fourth"
status=0; wait "$fourth" || status=$?
[ "$status" -eq 0 ] || fail "instance terminated while starting ended with status $status"
echo "ok: terminate signal during the start-up ends the instance with status 0"

# The terminate signal quits as "Quitter" does: the temporary files left behind are removed. The tray
# icon's picture, written by the start-up's last step, tells that the start-up's own clean-up is over.
temp="$XDG_RUNTIME_DIR/fr.levarlette.LeVarlette"
rm -f "$temp/varlette_tray.png"
"$program" >"$work/fifth.log" 2>&1 &
fifth=$!
wait_for_owner "$fifth"
wait_until 60 test -f "$temp/varlette_tray.png" || fail "the start-up never reached the tray: $(cat "$work/fifth.log")"
mkdir -p "$temp/missives"
echo x >"$temp/missives/piece.pdf"
kill -TERM "$fifth"
status=0; wait "$fifth" || status=$?
[ "$status" -eq 0 ] || fail "instance terminated after its start-up ended with status $status"
[ -e "$temp/missives" ] && fail "the terminate signal left the temporary files"
echo "ok: terminate signal quits in order (temporary files removed)"
