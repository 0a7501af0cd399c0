#!/usr/bin/env bash
# The real bridge between the fake phone and a stand-in GSPro that receives
# the first shot and refuses the second: "/shots" on the real port 8421 shows
# "accepted" and then "rejected" with GSPro's message, and "/simulator" what
# GSPro last said. Runs in a network namespace of its own.
# Usage: shots_endpoint.sh BRIDGE FAKE_SIM FAKE_PHONE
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

# GET PATH on the endpoint; the body only.
get() {
  exec 5<>/dev/tcp/127.0.0.1/8421
  printf 'GET %s HTTP/1.0\r\n\r\n' "$1" >&5
  local response
  response="$(cat <&5)"
  exec 5<&-
  printf '%s' "${response#*$'\r\n\r\n'}"
}
body_matches() { [[ "$(get "$1")" =~ $2 ]]; }

private_system_bus

"$fake_sim" --port 921 --quiet --replies 200,501 > /dev/null 2>&1 &
pids+=($!)
mkfifo "$work/stdin"
"$fake_phone" < "$work/stdin" > "$work/phone.txt" 2>&1 &
pids+=($!)
exec 3> "$work/stdin"  # the phone's standard input, held open
"$bridge" > "$work/screen.txt" 2>&1 &
pids+=($!)

wait_for 10 grep -qF "bridge subscribed to shots" "$work/phone.txt" || fail "the bridge did not subscribe"
wait_for 5 body_matches /shots '^\{"shots": \[\]\}$' || fail "shots before any: $(get /shots)"

time='"time": "[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z"'
first="\{\"number\": 1, $time, \"sim\": \"GSPro\", \"bytes\": 17, \"outcome\": \"accepted\", \"code\": 200, \"message\": \"Ball Data received\", \"carry\": null, \"total\": null, \"ball\": null\}"
second="\{\"number\": 2, $time, \"sim\": \"GSPro\", \"bytes\": 17, \"outcome\": \"rejected\", \"code\": 501, \"message\": \"Bad format\", \"carry\": null, \"total\": null, \"ball\": null\}"

echo '{"ShotNumber": 1}' >&3
wait_for 5 body_matches /shots "^\{\"shots\": \[$first\]\}$" || fail "first shot: $(get /shots)"
echo '{"ShotNumber": 2}' >&3
wait_for 5 body_matches /shots "^\{\"shots\": \[$second, $first\]\}$" || fail "second shot: $(get /shots)"

simulator="^\{\"sim\": \"GSPro\", \"code\": 501, \"message\": \"Bad format\", $time, \"ready\": false, \"roundEnded\": false, \"handed\": \"RH\", \"club\": \"DR\"\}$"
body_matches /simulator "$simulator" || fail "simulator: $(get /simulator)"
body_matches /status '^\{"running": true, "sim": "GSPro", "simFound": true, "bleConnected": true, "ready": true, "port": 921, "shots": 2\}$' \
  || fail "status: $(get /status)"
echo ':quit' >&3
echo "PASS"
