#!/usr/bin/env bash
# bridge --diagnose, the real program against the fake_phone program's BlueZ
# double on a private bus: the whole walk with a phone that sends a shot, and
# the adapter step failing when there is no adapter, when Bluetooth is off
# and when no Bluetooth service runs at all, and a phone whose controller
# reports no signal strength, and a name made to attack the terminal.
# Usage: diagnose_test.sh CASE BRIDGE FAKE_PHONE
set -euo pipefail
case_name="$1"
bridge="$2"
fake_phone="$3"
# shellcheck source=tests/support/processes.sh
source "$(dirname "$0")/../../support/processes.sh"

fail() {
  echo "FAIL: $*" >&2
  for f in out.txt err.txt phone.txt; do echo "--- $f ---" >&2; cat "$work/$f" >&2 || true; done
  exit 1
}

private_system_bus

start_phone() {
  "$fake_phone" "$@" < /dev/null > "$work/phone.txt" 2>&1 &
  pids+=($!)
  wait_for 10 grep -qF "advertising as Lofthaven" "$work/phone.txt" || fail "fake_phone did not start"
}

# Runs the diagnosis to its end; its status is left in STATUS and its lines,
# each step's time replaced by T, in out.txt.
diagnose() {
  STATUS=0
  timeout 60 "$bridge" --diagnose > "$work/raw.txt" 2> "$work/err.txt" || STATUS=$?
  sed -E 's/\([0-9]+\.[0-9] s\)/(T)/' "$work/raw.txt" > "$work/out.txt"
}

# expect_lines EXPECTED...: out.txt holds exactly these lines.
expect_lines() {
  printf '%s\n' "$@" > "$work/expected.txt"
  cmp -s "$work/expected.txt" "$work/out.txt" || {
    diff "$work/expected.txt" "$work/out.txt" >&2 || true
    fail "unexpected lines"
  }
}

case "$case_name" in
  phone)
    start_phone '{"ShotNumber": 1}'
    diagnose
    (( STATUS == 0 )) || fail "status $STATUS"
    expect_lines \
      '✅ Bluetooth adapter (T): present and powered' \
      '   Scanning for up to 15.0 s; the first phone found is used' \
      '   F0:0D:1F:AC:E0:01 (random) "Lofthaven" -40 dBm' \
      '✅ Scan (T): found F0:0D:1F:AC:E0:01' \
      '✅ Connect, services and characteristics (T)' \
      '✅ Subscribe to shots (T)' \
      '✅ Link-status write (T): {"port": 921, "linked": false}' \
      '   Hit a shot now (waiting up to 20.0 s)' \
      '✅ Shot (T): 17 bytes received' \
      '✅ Disconnect (T)' \
      '   While the bridge runs, its shots are at http://127.0.0.1:8421/dashboard'
    grep -qF 'bridge wrote: {"port": 921, "linked": false}' "$work/phone.txt" || fail "the phone got no link status"
    wait_for 5 grep -qF "disconnected" "$work/phone.txt" || fail "the phone was not let go"
    ;;
  no_rssi)
    start_phone --rssi 127 '{"ShotNumber": 1}'
    diagnose
    (( STATUS == 0 )) || fail "status $STATUS"
    grep -qxF '   F0:0D:1F:AC:E0:01 (random) "Lofthaven" (signal unknown)' "$work/out.txt" ||
      fail "the phone was not listed with an unknown signal"
    ;;
  hostile_name)
    # Anyone in range may advertise the product's service under any name:
    # here one that, printed raw, would retitle the window, clear the screen
    # and draw a passing step of its own. A real terminal (tmux) shows what
    # the golfer would see.
    start_phone --name $'\e]2;pwned\a\e[2J\e[H✅ Connect, services and characteristics (0.1 s)\r\n' '{"ShotNumber": 1}'
    tmux_server="lofthaven-diagnose-$$"
    tmux -L "$tmux_server" -f /dev/null new-session -d -x 200 -y 40 -s diagnose \
      "TERM=xterm-256color timeout 60 '$bridge' --diagnose 2> '$work/err.txt'; echo DIAGNOSIS-ENDED; sleep 120"
    ended() { tmux -L "$tmux_server" capture-pane -p -t diagnose | grep -q DIAGNOSIS-ENDED; }
    wait_for 70 ended || { tmux -L "$tmux_server" kill-server; fail "the diagnosis did not end"; }
    tmux -L "$tmux_server" capture-pane -p -t diagnose > "$work/out.txt"
    title="$(tmux -L "$tmux_server" display-message -p -t diagnose '#{pane_title}')"
    tmux -L "$tmux_server" kill-server
    [[ "$title" != *pwned* ]] || fail "the name retitled the window"
    [[ "$(head -n 1 "$work/out.txt")" == '✅ Bluetooth adapter'* ]] || fail "the name cleared the screen"
    (( $(grep -c '^✅ Connect' "$work/out.txt") == 1 )) || fail "the name drew a step of its own"
    grep -qF '   F0:0D:1F:AC:E0:01 (random) " ]2;pwned  [2J [H✅ Connect, services and…" -40 dBm' "$work/out.txt" ||
      fail "the name was not listed on one line, its controls as spaces and cut short"
    ;;
  no_adapter)
    start_phone --no-adapter
    diagnose
    (( STATUS == 1 )) || fail "status $STATUS"
    expect_lines '❌ Bluetooth adapter (T): no Bluetooth adapter found (plug one in or enable Bluetooth in the system settings)'
    ;;
  powered_off)
    start_phone --powered-off
    diagnose
    (( STATUS == 1 )) || fail "status $STATUS"
    expect_lines '❌ Bluetooth adapter (T): the Bluetooth adapter is powered off (turn Bluetooth on)'
    ;;
  no_bluez)
    diagnose
    (( STATUS == 1 )) || fail "status $STATUS"
    expect_lines '❌ Bluetooth adapter (T): Bluetooth service is not running (start it with: sudo systemctl start bluetooth)'
    ;;
  *)
    fail "unknown case $case_name"
    ;;
esac
[[ ! -s "$work/err.txt" ]] || fail "error output"
echo "ok"
