#!/usr/bin/env bash
# The README's "without a phone" walk-through as a test: the real bridge, the
# fake_sim GSPro on 921 and the fake_phone program on a private bus. Runs in
# a network namespace of its own. Usage: fake_phone_demo.sh BRIDGE FAKE_SIM FAKE_PHONE
set -euo pipefail
bridge="$1"
fake_sim="$2"
fake_phone="$3"
# shellcheck source=tests/support/processes.sh
source "$(dirname "$0")/../support/processes.sh"

fail() {
  echo "FAIL: $*" >&2
  for f in phone.txt screen.txt; do echo "--- $f ---" >&2; cat "$work/$f" >&2 || true; done
  exit 1
}
phone_says() { grep -qF -- "$1" "$work/phone.txt"; }
phone_says_twice() { (( $(grep -cF -- "$1" "$work/phone.txt") >= 2 )); }

private_system_bus

"$fake_sim" --port 921 --quiet --record "$work/gspro.bin" > /dev/null 2>&1 &
pids+=($!)
mkfifo "$work/stdin"
"$fake_phone" '{"ShotNumber": 1}' '{"ShotNumber": 2}' < "$work/stdin" > "$work/phone.txt" 2>&1 &
pids+=($!)
exec 3> "$work/stdin"  # the phone's standard input, held open
"$bridge" > "$work/screen.txt" 2>&1 &
bridge_pid=$!
pids+=("$bridge_pid")

wait_for 10 phone_says 'bridge wrote: {"port": 921, "linked": true}' || fail "the phone was not told the port"
wait_for 5 grep -qF "Shots relayed: 2" "$work/screen.txt" || fail "two shots not counted"
echo '{"ShotNumber": 3}' >&3
wait_for 5 grep -qF "Shots relayed: 3" "$work/screen.txt" || fail "a typed shot was not relayed"
ready='{"DeviceID": "Lofthaven", "Units": "Yards", "ShotNumber": 1, "APIversion": "1", "ShotDataOptions": {"ContainsBallData": false, "ContainsClubData": false, "LaunchMonitorIsReady": true, "LaunchMonitorBallDetected": false, "IsHeartBeat": false}}'
expected="$ready"$'\n''{"ShotNumber": 1}{"ShotNumber": 2}{"ShotNumber": 3}'
[[ "$(head -c "${#expected}" "$work/gspro.bin")" == "$expected" ]] || fail "GSPro got: $(cat "$work/gspro.bin")"

echo ':drop' >&3
wait_for 5 phone_says "disconnected" || fail "no link loss"
wait_for 8 phone_says_twice "bridge subscribed to shots" || fail "the bridge did not come back"

kill -INT "$bridge_pid"
wait "$bridge_pid" || fail "bridge exit status $?"
[[ "$(tail -n 1 "$work/screen.txt")" == "  Bye!" ]] || fail "no farewell"
echo ':quit' >&3
echo "ok"
