# Sourced by the shell tests that run real programs: a scratch folder, the
# processes to kill on exit, and polling with a time limit.
work="$(mktemp -d)"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -9 "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# wait_for SECONDS COMMAND...: polls every 50 ms until COMMAND succeeds.
wait_for() {
  local deadline=$(( $(now_ms) + $1 * 1000 )); shift
  until "$@"; do
    (( $(now_ms) < deadline )) || return 1
    sleep 0.05
  done
}

# private_system_bus: a D-Bus daemon of this test's own, made the system bus
# of what runs after it, so nothing here can reach a real Bluetooth service.
private_system_bus() {
  dbus-daemon --session --fork --address="unix:dir=$work" --print-address=1 --print-pid=1 >"$work/bus" 2>/dev/null
  pids+=("$(sed -n 2p "$work/bus")")
  DBUS_SYSTEM_BUS_ADDRESS="$(head -n 1 "$work/bus")"
  export DBUS_SYSTEM_BUS_ADDRESS
}
