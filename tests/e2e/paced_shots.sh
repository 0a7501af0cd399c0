#!/usr/bin/env bash
# The real bridge between the fake phone and a stand-in GSPro that reads as
# GSPro does (each read about 50 ms late and taken as one message, a read
# holding two refused with 501): five shots from the phone back to back all
# reach GSPro in reads of their own, in order, after the ready message, and
# each is counted. Runs in a network namespace of its own.
# Usage: paced_shots.sh BRIDGE FAKE_SIM FAKE_PHONE
set -euo pipefail
bridge="$1"
fake_sim="$2"
fake_phone="$3"
# shellcheck source=tests/support/processes.sh
source "$(dirname "$0")/../support/processes.sh"

fail() {
  echo "FAIL: $*" >&2
  for f in reads.txt phone.txt screen.txt; do echo "--- $f ---" >&2; cat "$work/$f" >&2 || true; done
  exit 1
}
accepted_shots() { grep -c '^accepted {"ShotNumber"' "$work/reads.txt" 2>/dev/null || true; }

private_system_bus

"$fake_sim" --port 921 --quiet --reads-like gspro --read-log "$work/reads.txt" > /dev/null 2>&1 &
pids+=($!)
mkfifo "$work/stdin"
"$fake_phone" < "$work/stdin" > "$work/phone.txt" 2>&1 &
pids+=($!)
exec 3> "$work/stdin"  # the phone's standard input, held open
"$bridge" > "$work/screen.txt" 2>&1 &
pids+=($!)

wait_for 10 grep -qF "bridge subscribed to shots" "$work/phone.txt" || fail "the bridge did not subscribe"
printf '{"ShotNumber": %s}\n' 1 2 3 4 5 >&3
wait_for 10 bash -c "(( \$(grep -c '^accepted {\"ShotNumber\"' '$work/reads.txt') >= 5 ))" \
  || fail "only $(accepted_shots) of 5 shots accepted"

! grep -q '^refused' "$work/reads.txt" || fail "GSPro refused a read"
head -n 1 "$work/reads.txt" | grep -q '^accepted {"DeviceID": "Lofthaven".*"IsHeartBeat": false' \
  || fail "the ready message did not come first in a read of its own"
expected="$(printf 'accepted {"ShotNumber": %s}\n' 1 2 3 4 5)"
[[ "$(grep '^accepted {"ShotNumber"' "$work/reads.txt")" == "$expected" ]] || fail "shots out of order"
wait_for 5 grep -q "Shots relayed: 5" "$work/screen.txt" || fail "the five shots were not counted"
echo ':quit' >&3
echo "PASS"
