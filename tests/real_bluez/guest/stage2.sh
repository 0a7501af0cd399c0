#!/bin/bash
# Stage 2 inside the guest, as PID 1 in the host's (read-only) root: brings up
# the real Bluetooth stack (kernel, two emulated LE controllers linked by
# btvirt, bluetoothd), the phone on hci1 and the simulator, then runs the
# scenarios in order against the bridge on hci0. Each scenario ends with one
# verdict line, on the console and in $out/verdicts; every log stays in $out.
# The kernel command line gives the paths: rb.out, rb.bridge, rb.sim, rb.kern,
# and rb.monitor=1 adds a dbus-monitor log of org.bluez.
set -u
export PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 TMPDIR=/run/tmp
arg() { sed -n "s/.*rb\.$1=\([^ ]*\).*/\1/p" /proc/cmdline; }
here="$(cd "$(dirname "$0")" && pwd)"
out="$(arg out)"
bridge="$(arg bridge)"
fake_sim="$(arg sim)"
kern="$(arg kern)"
mkdir -p "$TMPDIR"
python=/usr/bin/python3  # with Debian's dbus and gi modules

now() { local up _; read -r up _ < /proc/uptime; echo "$up"; }
since() { awk -v a="$(now)" -v b="$1" 'BEGIN { printf "%.1f", a - b }'; }
log() { echo "real_bluez guest [$(now)] $*" | tee -a "$out/guest.log"; }
# wait_for SECONDS COMMAND...: polls every 0.2 s; fails when time runs out.
wait_for() {
  local end=$(($(date +%s) + $1))
  shift
  until "$@" > /dev/null 2>&1; do
    (($(date +%s) < end)) || return 1
    sleep 0.2
  done
}
finish() {
  dmesg > "$out/dmesg.log"
  log "$*"
  sync
  echo o > /proc/sysrq-trigger
  sleep 60
}

scenarios=(smp relay status_endpoint phone_closed bluetoothd_restart adapter_power scan_by_another diagnose
  private_address paired stock_settings)
verdict() {  # NAME STARTED PROBLEM DETAIL: PASS when PROBLEM is empty
  local line
  if [[ -n "$3" ]] && ! kill -0 "$btvirt_pid" 2> /dev/null; then
    set -- "$1" "$2" "$3 (btvirt has died: $(dmesg | grep -E 'btvirt.*(fault|segfault)' | tail -1))" "$4"
  fi
  if [[ -z "$3" ]]; then
    line="real_bluez: PASS $1 ($(since "$2") s) $4"
  else
    line="real_bluez: FAIL $1 ($(since "$2") s) $3${4:+ [$4]}"
  fi
  echo "$line" | tee -a "$out/verdicts" >> "$out/guest.log"
  echo "$line"
}

# --- The stack --------------------------------------------------------------

: > "$out/guest.log"
booted=$(now)
log "stage 2 on kernel $(uname -r) ($(uname -v))"
# The host's root has no modules for this kernel: the kernel's own requests
# go to the unpacked ones.
printf '#!/bin/sh\nexec /sbin/modprobe -d %s "$@"\n' "$kern" > /run/modprobe-guest
chmod +x /run/modprobe-guest
echo /run/modprobe-guest > /proc/sys/kernel/modprobe
ip link set lo up
mkdir -p /run/dbus
dbus-daemon --system --fork || finish "no system bus"
wait_for 20 test -S /run/dbus/system_bus_socket || finish "no system bus"
# Read once so the emulator answers the kernel's first commands in time.
cat /usr/bin/btvirt /usr/bin/btmgmt /usr/libexec/bluetooth/bluetoothd "$bridge" > /dev/null
# btvirt opens AF_ALG sockets for ecb(aes) and cmac(aes) while it makes its
# controllers; a first lookup has the kernel run modprobe, which over 9p can
# outlast the kernel's 2 s limit on hci0's reset. Made once here, they are
# found at once.
$python -c '
import socket
for kind, name in (("skcipher", "ecb(aes)"), ("hash", "cmac(aes)")):
    s = socket.socket(socket.AF_ALG, socket.SOCK_SEQPACKET, 0)
    s.bind((kind, name))
    s.close()
' || log "AF_ALG warm-up failed"

two_controllers() { btmgmt info 2> /dev/null | grep -q 'Index list with 2 items'; }
for try in 1 2 3; do
  # LE-only controllers: with dual-mode ones an unfiltered discovery also
  # inquires over BR/EDR, which can crash the emulator.
  btvirt -L -l2 >> "$out/btvirt.log" 2>&1 &
  btvirt_pid=$!
  wait_for 30 test -e /sys/class/bluetooth/hci1
  wait_for 20 two_controllers && break
  log "btvirt try $try: a controller did not come up ($(dmesg | grep -E 'hci[0-9].*failed' | tail -1)); again"
  kill "$btvirt_pid"
  wait "$btvirt_pid"
  wait_for 15 test ! -e /sys/class/bluetooth/hci0
  ((try < 3)) || finish "btvirt never made two controllers"
done

# Debian's settings, with one ATT channel: with Enhanced ATT (BlueZ on both
# ends offers it) the notifications are spread over several channels and the
# central's side hands them over out of order. The last scenario runs with
# Debian's settings as they are.
sed '/^\[GATT\]/a Channels = 1' /etc/bluetooth/main.conf > /run/bluetooth-main.conf
start_bluetoothd() {  # [CONFIG]
  /usr/libexec/bluetooth/bluetoothd -n -d -f "${1:-/run/bluetooth-main.conf}" >> "$out/bluetoothd.log" 2>&1 &
  bluetoothd_pid=$!
  wait_for 30 dbus-send --system --print-reply --dest=org.bluez /org/bluez/hci1 \
    org.freedesktop.DBus.Properties.Get string:org.bluez.Adapter1 string:Address
}
start_bluetoothd || finish "bluetoothd did not come up"
if [[ "$(arg monitor)" == 1 ]]; then
  dbus-monitor --system "sender='org.bluez'" "destination='org.bluez'" > "$out/dbus-monitor.log" 2>&1 &
fi
adapter_property() {  # ADAPTER NAME: the value as dbus-send prints it
  dbus-send --system --print-reply=literal --dest=org.bluez "/org/bluez/$1" \
    org.freedesktop.DBus.Properties.Get string:org.bluez.Adapter1 "string:$2" 2> /dev/null | awk '{print $NF}'
}

discovering() { [[ "$(adapter_property "$1" Discovering)" == true ]]; }

mkfifo /run/phone.control
$python "$here/phone.py" hci1 /run/phone.control > "$out/phone.log" 2>&1 &
exec 3<> /run/phone.control
phone() { echo "$*" >&3; }
wait_for 30 grep -q ' ready ' "$out/phone.log" || finish "the phone did not register"

replies="$(printf '200,%.0s' {1..80})"
"$fake_sim" --port 921 --record "$out/sim.record" --replies "${replies%,}" > "$out/fake_sim.log" 2>&1 &
wait_for 10 grep -q 'listening on 921' "$out/fake_sim.log" || finish "fake_sim did not start"
log "stack up in $(since "$booted") s (btvirt try $try)"

# --- What the scenarios look at ---------------------------------------------

LINKED='write {"port": 921, "linked": true}'
linked_writes() { grep -cF "$LINKED" "$out/phone.log"; }
more_linked_than() { (($(linked_writes) > $1)); }
relayed() { $python "$here/shots.py" check "$out/sim.record" "$1" "$2"; }
status_json() { curl -s -m 3 http://127.0.0.1:8421/status; }
# status_is KEY=JSON...: each key of the status record has that JSON value.
status_is() {
  status_json | $python -c '
import json, sys
record = json.load(sys.stdin)
sys.exit(0 if all(json.dumps(record.get(k)) == v for k, v in (a.split("=", 1) for a in sys.argv[1:])) else 1)
' "$@"
}

start_bridge() {  # LOG
  (cd /root && exec env TERM=dumb COLUMNS=100 LINES=40 "$bridge") > "$1" 2>&1 &
  bridge_pid=$!
  bridge_started=$(now)
  bridge_log=$1
}
# Whether a central is connected to the phone, by the phone's own account.
phone_unlinked() { (($(grep -c ' connected dev_' "$out/phone.log") == $(grep -c ' disconnected dev_' "$out/phone.log"))); }
# The bridge asks for the disconnection on its way out; the link goes down a
# moment later, and the next scenario starts from there.
stop_bridge() {
  kill -INT "$bridge_pid" 2> /dev/null
  wait_for 10 bash -c "! kill -0 $bridge_pid" || kill -9 "$bridge_pid"
  wait "$bridge_pid" 2> /dev/null
  wait_for 15 phone_unlinked || log "the phone is still linked after the bridge stopped"
}
# After the phone is linked again: two fresh shots must reach the simulator.
relays_again() {  # FIRST_SHOT
  phone shots "$1" 2
  wait_for 15 relayed "$1" 2 || echo "shots $1-$(($1 + 1)) not relayed: $(relayed "$1" 2)"
}

# --- The scenarios ----------------------------------------------------------

# Pairing, private addresses and Enhanced ATT's encryption all rest on SMP,
# and SMP on the kernel's ECDH, whose self-test needs a random-number
# generator (the initramfs loads one first). Without it the kernel says so
# once and Bluetooth goes on without SMP, silently.
started=$(now)
problem="" detail=""
ecdh_failure="$(dmesg | grep -E 'ecdh.*test failed|Unable to create ECDH|failed to generate new RPA' | head -1)"
if [[ -n "$ecdh_failure" ]]; then
  problem="the kernel's ECDH is unusable, so SMP is too: $ecdh_failure"
elif ! awk '$1 == "name" {name = $3} $1 == "selftest" && name == "ecdh-nist-p256" {print $3}' /proc/crypto | grep -qx passed; then
  problem="no ecdh-nist-p256 in /proc/crypto that passed its self-test"
else
  for index in 0 1; do
    btmgmt --index "$index" info 2> /dev/null | grep 'current settings' | grep -qw secure-conn ||
      problem="${problem:+$problem; }hci$index does not have LE Secure Connections on"
  done
fi
[[ -n "$problem" ]] || detail="ecdh-nist-p256 passed its self-test; hci0 and hci1 have secure-conn on"
verdict smp "$started" "$problem" "$detail"

# 20 shots, byte for byte and in order, and the link status to the phone.
started=$(now)
start_bridge "$out/bridge.log"
problem="" detail=""
if ! wait_for 40 more_linked_than 0; then
  problem="the phone never got the link status ($(grep -c ' write ' "$out/phone.log") writes)"
else
  linked_at=$(since "$bridge_started")
  phone shots 1 20
  # A plain search here: the full check is too slow to time the first shot by.
  wait_for 20 grep -qF '{"ShotNumber": 1, "BallData"' "$out/sim.record"
  first_at=$(since "$bridge_started")
  if ! wait_for 15 relayed 1 20; then
    problem="$(relayed 1 20)"
  elif awk -v t="$first_at" 'BEGIN { exit !(t > 20) }'; then
    problem="first shot relayed only $first_at s after the bridge started"
  fi
  detail="linked after $linked_at s, first shot after $first_at s"
fi
verdict relay "$started" "$problem" "$detail"

# The endpoint shows the phone connected and ready, and the count.
started=$(now)
problem=""
wait_for 5 status_is bleConnected=true ready=true shots=20 port=921 simFound=true ||
  problem="unexpected status: $(status_json)"
verdict status_endpoint "$started" "$problem" "$(status_json | head -c 160)"

# The app is closed: the bridge scans again, and links when it comes back.
started=$(now)
problem="" detail=""
before=$(linked_writes)
phone close
if ! wait_for 20 status_is bleConnected=false ready=false; then
  problem="still connected after the app closed: $(status_json)"
elif ! wait_for 10 discovering hci0; then
  problem="hci0 is not discovering after the app closed"
else
  detail="scanning after $(since "$started") s"
  sleep 3  # scanning in vain for a while
  phone return
  back=$(now)
  if ! wait_for 45 more_linked_than "$before"; then
    problem="not linked again after the app returned"
  else
    detail="$detail, linked again $(since "$back") s after the app returned"
    problem="$(relays_again 21)"
  fi
fi
verdict phone_closed "$started" "$problem" "$detail"

# bluetoothd restarts while the phone is linked.
started=$(now)
problem="" detail=""
before=$(linked_writes)
kill "$bluetoothd_pid"
wait "$bluetoothd_pid"
echo "---- bluetoothd restarted ----" >> "$out/bluetoothd.log"
if ! start_bluetoothd; then
  problem="bluetoothd did not come back"
elif ! wait_for 60 more_linked_than "$before"; then
  problem="not linked again after bluetoothd restarted"
else
  detail="linked again $(since "$started") s after the restart"
  problem="$(relays_again 23)"
fi
verdict bluetoothd_restart "$started" "$problem" "$detail"

# The adapter is switched off, then on again.
started=$(now)
problem="" detail=""
before=$(linked_writes)
scan_error() { grep -a 'BLE scan error: ' "$bridge_log" | tail -1; }
btmgmt --index 0 power off > "$out/btmgmt.log" 2>&1
if ! wait_for 20 grep -aq 'BLE scan error: .*powered off' "$bridge_log"; then
  problem="no scan error about the powered-off adapter (last: $(scan_error))"
elif scan_error | grep -q -E 'org\.(bluez|freedesktop)'; then
  problem="the scan error speaks D-Bus: $(scan_error)"
fi
detail="$(scan_error | tr -d '\r' | sed 's/^ *//')"
btmgmt --index 0 power on >> "$out/btmgmt.log" 2>&1
back=$(now)
if [[ -z "$problem" ]]; then
  if ! wait_for 45 more_linked_than "$before"; then
    problem="not linked again after the adapter came back"
  else
    detail="$detail; linked again $(since "$back") s after power on"
    problem="$(relays_again 25)"
  fi
fi
verdict adapter_power "$started" "$problem" "$detail"

# Another program discovers without a filter while the phone lies still (it
# advertises once as the app opens, and never again): the bridge, joining
# that discovery, must still find it.
started=$(now)
problem="" detail=""
hci0="$(adapter_property hci0 Address)"
# Closed before the bridge stops, so the bridge's discovery ends without it.
phone still
phone close
stop_bridge
mkfifo /run/bluetoothctl.in
bluetoothctl < /run/bluetoothctl.in > "$out/bluetoothctl.log" 2>&1 &
bluetoothctl_pid=$!
exec 4> /run/bluetoothctl.in
printf 'select %s\nscan on\n' "$hci0" >&4
if ! wait_for 15 grep -q 'Discovery started' "$out/bluetoothctl.log" || ! wait_for 10 discovering hci0; then
  problem="bluetoothctl did not start discovering"
else
  # Whether that discovery heard the app, by bluetoothd's own account.
  phone_address="$(awk '/ ready / {print $NF}' "$out/phone.log" | tail -1)"
  reports() { grep -c "device_found_callback() hci0 addr $phone_address" "$out/bluetoothd.log"; }
  reports_before=$(reports)
  phone return
  sleep 5  # lying still
  heard="$( (($(reports) > reports_before)) && echo heard || echo "not heard")"
  before=$(linked_writes)
  start_bridge "$out/bridge-2.log"
  if ! wait_for 45 more_linked_than "$before"; then
    problem="the bridge did not find the phone that lies still (the other discovery: $heard)"
  else
    detail="linked $(since "$bridge_started") s after the bridge started; the other discovery alone: $heard"
    problem="$(relays_again 27)"
  fi
fi
verdict scan_by_another "$started" "$problem" "$detail"
printf 'scan off\nquit\n' >&4
exec 4>&-
wait_for 5 bash -c "! kill -0 $bluetoothctl_pid" || kill "$bluetoothctl_pid"

# bridge --diagnose walks every step, a shot included.
started=$(now)
problem="" detail=""
stop_bridge
phone lively
phone return  # in case an earlier scenario left the app closed
(cd /root && TERM=dumb timeout 90 "$bridge" --diagnose) > "$out/diagnose.log" 2>&1 &
diagnose_pid=$!
if wait_for 60 grep -q 'Hit a shot now' "$out/diagnose.log"; then
  phone shots 100 1
fi
wait "$diagnose_pid"
status=$?
steps=("Bluetooth adapter" "Scan" "Connect, services and characteristics" "Subscribe to shots" "Link-status write" "Shot" "Disconnect")
for step in "${steps[@]}"; do
  grep -q "^✅ $step (" "$out/diagnose.log" || problem="${problem:+$problem; }step \"$step\" did not pass"
done
((status == 0)) || problem="${problem:+$problem; }exit status $status"
# The phone's line in the scan: a real signal strength, or "unknown".
heard="$(grep -E '^ +[0-9A-F:]{17}' "$out/diagnose.log" | head -1)"
if ! grep -q -E '(-[0-9]{1,3} dBm|unknown\)?)$' <<< "$heard"; then
  problem="${problem:+$problem; }no signal strength on the phone's line: \"$heard\""
elif grep -q -E '(-0|-127) dBm$' <<< "$heard"; then
  problem="${problem:+$problem; }signal strength is a placeholder: \"$heard\""
fi
grep -qF 'write {"port": 921, "linked": false}' "$out/phone.log" || problem="${problem:+$problem; }the phone got no link status"
verdict diagnose "$started" "$problem" "$(sed 's/^ *//' <<< "$heard")"

# Now the phone as an iPhone is: at a private address (a resolvable random one)
# that changes between connections. Each time the app comes back it
# advertises from a new address and the bridge, knowing it by its service,
# links again. The phone's adapter takes a new address when privacy is
# switched on again, with the same identity key, while it is off.
started=$(now)
problem="" detail=""
irk=4c6f66746861766e2070686f6e652031
new_address() {
  btmgmt --index 1 power off && btmgmt --index 1 privacy on "$irk" && btmgmt --index 1 power on
} >> "$out/btmgmt.log" 2>&1
# The phone's address as the bridge's side sees it while linked: ADDRESS TYPE.
linked_address() {
  $python -c '
import dbus
objects = dbus.Interface(dbus.SystemBus().get_object("org.bluez", "/"),
                         "org.freedesktop.DBus.ObjectManager").GetManagedObjects()
for path, interfaces in objects.items():
    device = interfaces.get("org.bluez.Device1")
    if device and path.startswith("/org/bluez/hci0/") and device.get("Connected"):
        print(device["Address"], device["AddressType"])
'
}
resolvable() { [[ "$2" == random && "${1:0:1}" == [4-7] ]]; }  # the two top bits 01
addresses=()
phone close
wait_for 20 phone_unlinked || log "the phone is still linked after diagnose"
start_bridge "$out/bridge-3.log"
for round in 1 2 3; do
  before=$(linked_writes)
  if ((round > 1)); then
    phone close
    wait_for 20 phone_unlinked || { problem="the phone stayed linked after the app closed (round $round)"; break; }
  fi
  new_address
  if ! btmgmt --index 1 info 2> /dev/null | grep 'current settings' | grep -qw privacy; then
    problem="hci1 did not take privacy on (round $round)"
    break
  fi
  phone return
  back=$(now)
  if ! wait_for 45 more_linked_than "$before"; then
    problem="not linked again at the phone's new address (round $round)"
    break
  fi
  took=$(since "$back")
  read -r address type <<< "$(linked_address)"
  if ! resolvable "${address:-}" "${type:-}"; then
    problem="linked at ${address:-no address} (${type:-no type}), not a resolvable private address (round $round)"
    break
  elif [[ " ${addresses[*]} " == *" $address "* ]]; then
    problem="the phone's address $address came again (round $round)"
    break
  fi
  addresses+=("$address")
  detail="${detail:+$detail, }$address linked $took s after the app returned"
done
[[ -n "$problem" ]] || problem="$(relays_again 29)"
verdict private_address "$started" "$problem" "$detail"

# The last two scenarios run on a computer as Debian sets it up: bluetoothd
# with its own settings, Enhanced ATT on (three channels). bluetoothd opens
# those channels only on an encrypted link, as the bridge links to the phone
# paired beforehand; restarted after the pairing, it once set up the link
# without its keys in time (BT_SECURITY refused) and opened none. So the
# daemon is restarted first, the phone takes a new private address, and the
# pairing follows.
#
# The shot characteristic needs an encrypted link. The golfer pairs the phone
# with the computer first, in the system's Bluetooth settings (guest/pair.py:
# a discovery, Device1.Pair and an agent that accepts on both sides); the
# bridge then links to a bonded device, bluetoothd encrypts the link with the
# bond's keys, and the subscription and the shots come through. The phone is
# found at its private address; the bond's identity key resolves it.
started=$(now)
problem="" detail=""
stop_bridge
phone close
phone secure
kill "$bluetoothd_pid"
wait "$bluetoothd_pid"
echo "---- bluetoothd restarted with Debian's settings ----" >> "$out/bluetoothd.log"
eatt_before=$(grep -c 'EATT channel connected' "$out/bluetoothd.log")
if ! start_bluetoothd /etc/bluetooth/main.conf; then
  problem="bluetoothd did not come back with Debian's settings"
else
  new_address
  phone return
  $python "$here/pair.py" hci0 60 > "$out/pair.log" 2>&1
  if ! grep -q '^paired ' "$out/pair.log"; then
    problem="$(tail -1 "$out/pair.log")"
  else
    detail="$(grep -m1 '^found ' "$out/pair.log"), $(grep -m1 '^paired ' "$out/pair.log")"
    wait_for 15 phone_unlinked || log "the phone is still linked after pairing"
    before=$(linked_writes)
    start_bridge "$out/bridge-4.log"
    if ! wait_for 45 more_linked_than "$before"; then
      problem="the bridge did not link to the paired phone"
    else
      detail="$detail; linked $(since "$bridge_started") s after the bridge started"
      read -r address type <<< "$(linked_address)"
      paired_address="$(awk '/^paired / {print $2}' "$out/pair.log")"
      # A second apart: the channels are open now (see below).
      phone paced 31 2
      wait_for 15 relayed 31 2 || problem="$(relayed 31 2)"
      [[ "${address:-}" == "$paired_address" ]] ||
        problem="${problem:+$problem; }linked at ${address:-no address}, not the bond's identity $paired_address"
    fi
  fi
fi
verdict paired "$started" "$problem" "$detail"

# Debian's settings, on the bridge's link to the paired phone: Enhanced ATT
# channels are open. Notifications may go over any of them, and bluetoothd
# reads each channel's socket on its own: shots sent back to back can come
# out of it reordered. A golfer's shots are seconds apart; five, one a
# second, arrive in order.
started=$(now)
problem="" detail=""
eatt=$(($(grep -c 'EATT channel connected' "$out/bluetoothd.log") - eatt_before))
if ! kill -0 "$bridge_pid" 2> /dev/null || ! status_is bleConnected=true; then
  problem="the bridge is not linked to the paired phone"
elif ((eatt == 0)); then
  problem="no Enhanced ATT channel was opened"
else
  phone paced 33 5
  wait_for 25 relayed 33 5 || problem="$(relayed 33 5)"
  detail="$eatt Enhanced ATT channels opened since the restart; five shots a second apart: $(relayed 33 5)"
fi
verdict stock_settings "$started" "$problem" "$detail"
stop_bridge

passed=$(grep -c '^real_bluez: PASS' "$out/verdicts")
finish "real_bluez: $passed of ${#scenarios[@]} scenarios passed, $(since "$booted") s after stage 2 began"
