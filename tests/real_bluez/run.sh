#!/usr/bin/env bash
# The bridge against the real BlueZ stack: Debian's kernel and bluetoothd in a
# qemu guest, two emulated LE controllers linked by btvirt, a phone made of
# BlueZ's own peripheral API on hci1 and fake_sim on port 921. One boot runs
# every scenario in order (guest/stage2.sh); each reports one verdict line.
#   run.sh BRIDGE FAKE_SIM WORK
# WORK keeps the unpacked kernel and initramfs between runs, and this run's
# logs in WORK/out. Environment: REAL_BLUEZ_MONITOR=1 adds a dbus-monitor log;
# REAL_BLUEZ_KVM=off boots under TCG without trying KVM, as a machine without
# /dev/kvm does, and REAL_BLUEZ_KVM=broken makes the KVM probe hang, as it
# does on a host whose KVM never runs a guest.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
(($# == 3)) || { echo "usage: $0 BRIDGE FAKE_SIM WORK" >&2; exit 2; }

fail() { echo "real_bluez: FAIL $*" >&2; exit 1; }

bridge="$(realpath -e -- "$1")" || fail "no bridge at $1"
fake_sim="$(realpath -e -- "$2")" || fail "no fake_sim at $2"
[[ "$3" != *[,[:space:]]* ]] || fail "refusing the work folder \"$3\": a comma or space in it would split qemu's options or the guest's command line"
mkdir -p -- "$3" || fail "cannot make the work folder $3"
work="$(realpath -e -- "$3")" || fail "the work folder $3 does not resolve"
# Everything under WORK is removed and rewritten as root.
[[ -n "$work" && "$work" != / ]] || fail "refusing the work folder $3: it resolves to ${work:-nothing}"
out="$work/out"
# These paths go into qemu's -virtfs options, where a comma starts the next
# option, and onto the guest's kernel command line, where a space ends a word.
for path in "$here" "$bridge" "$fake_sim" "$work"; do
  [[ "$path" != *[,[:space:]]* ]] || fail "refusing \"$path\": a comma or space in it would split qemu's options or the guest's command line"
done
case "${REAL_BLUEZ_KVM:-auto}" in
  auto | off | broken) ;;
  *) fail "REAL_BLUEZ_KVM is auto, off or broken, not \"$REAL_BLUEZ_KVM\"" ;;
esac

# CI installs these (scripts/setup.sh); without them the test cannot say anything.
for tool in qemu-system-x86_64 file btvirt bluetoothctl btmgmt busybox modprobe depmod dbus-daemon curl; do
  command -v "$tool" > /dev/null || fail "$tool is missing (run scripts/setup.sh test)"
done
/usr/bin/python3 -c 'import dbus, gi' 2> /dev/null || fail "python3-dbus or python3-gi is missing (run scripts/setup.sh test)"
[[ -x /usr/libexec/bluetooth/bluetoothd ]] || fail "bluetoothd is missing (run scripts/setup.sh test)"
((EUID == 0)) || fail "needs root (the guest shares this machine's root read-only and runs as root in it)"
release="$("$here/guest_image.sh" "$work")" || fail "no guest kernel (see above)"
[[ -n "$release" ]] || fail "no guest kernel (see above)"

rm -rf -- "$out"
mkdir -p "$out"
kernel="$work/kern/boot/vmlinuz-$release"

# KVM only where it is proven: some hosts have a writable /dev/kvm whose
# guests hang after the firmware's lines. A short boot of the same kernel
# under KVM must print the kernel's first line within 15 s (under TCG it
# comes after about 3 s); otherwise the guest runs under TCG. The probe has
# no root to mount and stops there.
kvm_probe() {  # sets why_not: empty when KVM booted
  why_not=""
  if [[ ${REAL_BLUEZ_KVM:-auto} == off ]]; then
    why_not="KVM not tried (REAL_BLUEZ_KVM=off)"
    return
  fi
  if [[ ! -w /dev/kvm ]]; then
    why_not="no writable /dev/kvm"
    return
  fi
  local log="$out/kvm-probe.log" stall=() pid end
  # Stopped virtual CPUs (-S): the kernel never speaks, as on a broken host.
  [[ ${REAL_BLUEZ_KVM:-auto} == broken ]] && stall=(-S)
  qemu-system-x86_64 -nographic -no-reboot -m 256 -smp 1 -nic none -enable-kvm -cpu host "${stall[@]}" \
    -kernel "$kernel" -append "console=ttyS0 panic=-1" < /dev/null > "$log" 2>&1 &
  pid=$!
  end=$((SECONDS + 15))
  until grep -aq 'Linux version' "$log"; do
    if ! kill -0 "$pid" 2> /dev/null; then
      why_not="the KVM probe ended before the kernel spoke: $(tr -cd '[:print:]\n' < "$log" | tail -n 1)"
      break
    elif ((SECONDS >= end)); then
      why_not="under KVM the kernel printed nothing within 15 s (REAL_BLUEZ_KVM=${REAL_BLUEZ_KVM:-auto})"
      break
    fi
    sleep 0.2
  done
  kill "$pid" 2> /dev/null || true
  for _ in {1..25}; do
    kill -0 "$pid" 2> /dev/null || break
    sleep 0.2
  done
  kill -9 "$pid" 2> /dev/null || true
  wait "$pid" 2> /dev/null || true
}
kvm_probe
if [[ -z "$why_not" ]]; then
  accel=(-enable-kvm -cpu host) accel_name=KVM
  echo "real_bluez: KVM, proven: the probe's kernel printed its first line under it"
else
  accel=(-accel tcg) accel_name=TCG
  echo "real_bluez: TCG: $why_not"
fi
version="$(file -b "$kernel" | sed -n 's/.*, version \([^,]*\),.*/\1/p')"
echo "real_bluez: booting kernel ${version:-$release} with $bridge"
booted=$(date +%s)
# No network device: nothing leaves the guest. The host's root is shared
# read-only; only the output folder is writable. The time limit allows a
# loaded 2-core machine under TCG.
set +e
timeout 540 qemu-system-x86_64 -nographic -no-reboot -m 1024 -smp 2 -nic none "${accel[@]}" \
  -kernel "$kernel" -initrd "$work/initrd.img" \
  -append "console=ttyS0 panic=-1 quiet loglevel=4 rb.stage2=$here/guest/stage2.sh rb.out=$out rb.bridge=$bridge rb.sim=$fake_sim rb.kern=$work/kern rb.monitor=${REAL_BLUEZ_MONITOR:-0}" \
  -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$out,mount_tag=out,security_model=none,multidevs=remap" \
  < /dev/null 2>&1 | tee "$out/console.log" | grep --line-buffered -E '^real_bluez'
qemu_status=${PIPESTATUS[0]}
set -e
echo "real_bluez: the guest ran $(($(date +%s) - booted)) s under $accel_name (qemu status $qemu_status); logs in $out"

# Every scenario must have reported, and passed.
failed=0
scenarios=(smp relay status_endpoint phone_closed bluetoothd_restart adapter_power scan_by_another diagnose
  private_address paired stock_settings)
for name in "${scenarios[@]}"; do
  if ! grep -q "^real_bluez: PASS $name " "$out/verdicts" 2> /dev/null; then
    grep -q "^real_bluez: FAIL $name " "$out/verdicts" 2> /dev/null || echo "real_bluez: FAIL $name (never reported)"
    failed=$((failed + 1))
  fi
done
if ((failed)); then
  for file in guest.log bridge.log phone.log diagnose.log; do
    [[ -s "$out/$file" ]] || continue
    echo "--- last lines of $file ---"
    tail -n 15 "$out/$file" | tr -d '\033' | cut -c1-200
  done
  [[ -s "$out/guest.log" ]] || tail -n 30 "$out/console.log"
  fail "$failed scenario(s) of ${#scenarios[@]}; logs in $out"
fi
echo "real_bluez: all ${#scenarios[@]} scenarios passed"
