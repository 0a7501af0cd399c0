#!/usr/bin/env bash
# Two console bridges of one user: the second starts no engine (no
# simulator connection, no status port), says why, and takes over when the
# first ends, by a crash (SIGKILL) as by an orderly stop. Ctrl+C while it
# waits ends it with the farewell; --diagnose refuses while an engine runs.
# The simulator double counts its clients. Runs in a network namespace and
# with a lock folder of its own (set by CTest). The macOS build runs it too.
set -euo pipefail
bridge="$1"
fake_sim="$2"
# shellcheck source=tests/support/processes.sh
source "$(dirname "$0")/../support/processes.sh"

fail() {
  echo "FAIL: $*" >&2
  for f in "$work"/*.out "$work"/*.err "$work/sim.log"; do
    echo "--- $f" >&2
    cat "$f" >&2 || true
  done
  exit 1
}

waiting='  ⛳  Lofthaven Bridge is already running on this computer.'
linked='✅  Simulator              GSPro'
# Clients the simulator has had, one after the other (it serves one at a
# time, as GSPro does), and clients connected to it now, by the kernel's
# count: a second one would wait in its backlog unserved.
clients() { grep -c '^connection [0-9]* opened' "$work/sim.log" || true; }
connected_now() { ss -Htn state established 'dport = :921' | wc -l; }
# The process that listens on the status port.
status_listener() { ss -Hltnp 'sport = :8421' | grep -o 'pid=[0-9]*' | head -n 1 | cut -d= -f2; }
start_bridge() {  # start_bridge NAME: leaves its pid in $NAME_pid
  "$bridge" >"$work/$1.out" 2>"$work/$1.err" &
  pids+=("$!")
  printf -v "$1_pid" '%s' "$!"
}

"$fake_sim" --port 921 >"$work/sim.log" 2>&1 &
pids+=("$!")
wait_for 5 grep -q "listening on 921" "$work/sim.log" || fail "fake simulator did not start"

start_bridge first
wait_for 10 grep -q "$linked" "$work/first.out" || fail "the first bridge did not link GSPro"
wait_for 10 bash -c "[ \"\$(ss -Hltnp 'sport = :8421' | grep -c pid=$first_pid)\" = 1 ]" \
  || fail "the first bridge does not serve the status port"

# The second one says so and waits: no screen of its own, no connection,
# no status port. Absence has no event to wait for: it gets two of the
# monitor's 3 s cycles to show itself.
start_bridge second
wait_for 10 grep -qF "$waiting" "$work/second.out" || fail "the second bridge did not say that one runs"
sleep 6
[ "$(connected_now)" = 1 ] || fail "$(connected_now) connections to the simulator with two bridges running"
[ "$(clients)" = 1 ] || fail "the simulator saw $(clients) clients with two bridges running"
! grep -q 'Simulator  ' "$work/second.out" || fail "the waiting bridge drew a status screen"
[ "$(status_listener)" = "$first_pid" ] || fail "the status port is not the first bridge's"
[ ! -s "$work/second.err" ] || fail "the waiting bridge wrote to stderr"

# --diagnose would be a second central on the phone: it refuses.
status=0
"$bridge" --diagnose >"$work/diagnose.out" 2>"$work/diagnose.err" || status=$?
[ "$status" = 1 ] || fail "--diagnose beside a running bridge exited $status"
grep -qF 'Lofthaven Bridge is running on this computer and holds the phone link.' "$work/diagnose.err" \
  || fail "--diagnose did not say why it refused"
[ ! -s "$work/diagnose.out" ] || fail "--diagnose started its check"

# A crash leaves no lock behind: the second one takes over.
kill -9 "$first_pid"
wait_for 10 grep -q "$linked" "$work/second.out" || fail "the second bridge did not take over after SIGKILL"
wait_for 10 bash -c "[ \"\$(grep -c '^connection [0-9]* opened' '$work/sim.log')\" = 2 ]" \
  || fail "the simulator did not see the second bridge connect"
wait_for 10 bash -c "[ \"\$(ss -Hltnp 'sport = :8421' | grep -c pid=$second_pid)\" = 1 ]" \
  || fail "the second bridge does not serve the status port after taking over"

# An orderly stop hands over too, and a third that waits ends on Ctrl+C
# with the farewell.
start_bridge third
wait_for 10 grep -qF "$waiting" "$work/third.out" || fail "the third bridge did not say that one runs"
kill -TERM "$second_pid"
wait "$second_pid" || fail "the second bridge ended with status $?"
wait_for 10 grep -q "$linked" "$work/third.out" || fail "the third bridge did not take over after SIGTERM"

start_bridge fourth
wait_for 10 grep -qF "$waiting" "$work/fourth.out" || fail "the fourth bridge did not say that one runs"
kill -INT "$fourth_pid"
status=0
wait "$fourth_pid" || status=$?
[ "$status" = 0 ] || fail "Ctrl+C while waiting: exit status $status"
printf '\n  Bye!\n' | cmp -s - <(tail -c 8 "$work/fourth.out") || fail "no farewell after Ctrl+C while waiting"
[ ! -s "$work/fourth.err" ] || fail "the waiting bridge wrote to stderr"
[ "$(clients)" = 3 ] || fail "the simulator saw $(clients) clients, not one per engine in turn"
echo "PASS"
