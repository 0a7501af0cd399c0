#!/usr/bin/env bash
# The golfer's page in WebKitGTK (webkit_test.py, under a virtual X server)
# against the real bridge, the fake phone and fake_sim answering as GSPro.
# Runs in a network namespace of its own.
# Usage: webkit_test.sh BRIDGE FAKE_SIM FAKE_PHONE
set -euo pipefail
bridge="$1"
fake_sim="$2"
fake_phone="$3"
# shellcheck source=tests/support/processes.sh
source "$(dirname "$0")/../support/processes.sh"

fail() {
  echo "FAIL: $*" >&2
  for f in phone.txt screen.txt; do echo "--- $f ---" >&2; tail -20 "$work/$f" >&2 || true; done
  exit 1
}

private_system_bus

"$fake_sim" --port 921 --quiet --replies 200,200 >/dev/null 2>&1 &
pids+=($!)
mkfifo "$work/stdin"
"$fake_phone" <"$work/stdin" >"$work/phone.txt" 2>&1 &
pids+=($!)
exec 3>"$work/stdin" # the phone's standard input, held open
"$bridge" >"$work/screen.txt" 2>&1 &
pids+=($!)

wait_for 60 grep -qF "bridge subscribed to shots" "$work/phone.txt" || fail "the bridge did not subscribe"
echo '{"DeviceID": "Lofthaven", "Units": "Yards", "ShotNumber": 1, "APIversion": "1", "BallData": {"Speed": 140.0}}' >&3

# WebKit's own processes inherit the namespace; no accessibility bus to look for.
NO_AT_BRIDGE=1 WEBKIT_DISABLE_COMPOSITING_MODE=1 xvfb-run -a -s "-screen 0 1280x800x24" \
  /usr/bin/python3 "$(dirname "$0")/webkit_test.py" http://127.0.0.1:8421/dashboard "$work/stdin" ||
  fail "the page in WebKit"
