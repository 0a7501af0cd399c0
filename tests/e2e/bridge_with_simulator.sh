#!/usr/bin/env bash
# The console bridge against a stand-in simulator on the real port 921:
# exact ready and heartbeat bytes, loss and re-detection within the monitor's
# 3 s, and an orderly farewell on Ctrl+C.
set -euo pipefail
bridge="$1"
fake_sim="$2"
# shellcheck source=tests/support/processes.sh
source "$(dirname "$0")/../support/processes.sh"

fail() { echo "FAIL: $*" >&2; echo "--- bridge output ---" >&2; cat "$work/screen.txt" >&2 || true; exit 1; }

start_sim() {  # start_sim RECORD
  "$fake_sim" --port 921 --quiet --record "$1" > "$work/sim.log" 2>&1 &
  sim_pid=$!
  pids+=("$sim_pid")
  wait_for 5 grep -q "listening on 921" "$work/sim.log" || fail "fake simulator did not start"
}

keepalive() {  # keepalive NUMBER HEARTBEAT
  printf '{"DeviceID": "Lofthaven", "Units": "Yards", "ShotNumber": %s, "APIversion": "1", "ShotDataOptions": {"ContainsBallData": false, "ContainsClubData": false, "LaunchMonitorIsReady": true, "LaunchMonitorBallDetected": false, "IsHeartBeat": %s}}\n' "$1" "$2"
}
lines_in() { [[ -f "$1" ]] && (( $(wc -l < "$1") >= $2 )); }

start_sim "$work/first.bin"
"$bridge" > "$work/screen.txt" 2>"$work/stderr.txt" &
bridge_pid=$!
pids+=("$bridge_pid")

# The first bytes are the ready message numbered 1, then heartbeats every 5 s.
wait_for 5 lines_in "$work/first.bin" 1 || fail "no ready message"
wait_for 7 lines_in "$work/first.bin" 2 || fail "no heartbeat within 5 s"
expected="$(keepalive 1 false; keepalive 2 true)"
[[ "$(head -n 2 "$work/first.bin")" == "$expected" ]] || fail "ready/heartbeat bytes differ: $(head -n 2 "$work/first.bin")"
grep -q "✅  Simulator              GSPro" "$work/screen.txt" || fail "GSPro not shown"
grep -q "  Scanning for Lofthaven iPhone app…  (Ctrl+C to quit)" "$work/screen.txt" || fail "no scanning notice"

# The simulator goes away: the screen says so within the monitor's 3 s.
before=$(grep -c "Simulator              not found" "$work/screen.txt")
kill -9 "$sim_pid"
lost_at=$(now_ms)
wait_for 5 bash -c "(( \$(grep -c 'Simulator              not found' '$work/screen.txt') > $before ))" \
  || fail "loss of the simulator not shown"
(( $(now_ms) - lost_at <= 3600 )) || fail "loss shown only after $(( $(now_ms) - lost_at )) ms"

# It comes back: re-linked on a monitor cycle, the ready message carries the next number.
last=$(wc -l < "$work/first.bin")
start_sim "$work/second.bin"
back_at=$(now_ms)
wait_for 5 lines_in "$work/second.bin" 1 || fail "simulator not re-linked"
(( $(now_ms) - back_at <= 3600 )) || fail "re-linked only after $(( $(now_ms) - back_at )) ms"
[[ "$(head -n 1 "$work/second.bin")" == "$(keepalive $(( last + 1 )) false)" ]] \
  || fail "ready after restart: $(head -n 1 "$work/second.bin")"

# Ctrl+C: farewell and status 0; nothing on stderr all along.
kill -INT "$bridge_pid"
status=0
wait "$bridge_pid" || status=$?
[[ $status -eq 0 ]] || fail "exit status $status"
printf '\n  Bye!\n' | cmp -s - <(tail -c 8 "$work/screen.txt") || fail "no farewell"
[[ ! -s "$work/stderr.txt" ]] || fail "unexpected stderr: $(cat "$work/stderr.txt")"

# A service manager's SIGTERM takes the same orderly way out, also while the
# bridge still waits for a simulator.
kill -9 "$sim_pid"
"$bridge" > "$work/screen2.txt" 2>&1 &
bridge_pid=$!
pids+=("$bridge_pid")
wait_for 5 grep -q "Waiting for GSPro or OpenGolfSim" "$work/screen2.txt" || fail "second bridge did not start"
kill -TERM "$bridge_pid"
status=0
wait "$bridge_pid" || status=$?
[[ $status -eq 0 ]] || fail "exit status $status after SIGTERM"
printf '\n  Bye!\n' | cmp -s - <(tail -c 8 "$work/screen2.txt") || fail "no farewell after SIGTERM"
echo "PASS"
