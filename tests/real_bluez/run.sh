#!/usr/bin/env bash
# The bridge against the real BlueZ stack: Debian's kernel and bluetoothd in a
# qemu guest, two emulated LE controllers linked by btvirt, a phone made of
# BlueZ's own peripheral API on hci1 and fake_sim on port 921. One boot runs
# every scenario in order (guest/stage2.sh); each reports one verdict line.
#   run.sh BRIDGE FAKE_SIM WORK
# WORK keeps the unpacked kernel and initramfs between runs, and this run's
# logs in WORK/out. Environment: REAL_BLUEZ_MONITOR=1 adds a dbus-monitor log.
set -uo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
(($# == 3)) || { echo "usage: $0 BRIDGE FAKE_SIM WORK" >&2; exit 2; }
bridge="$(realpath "$1")"
fake_sim="$(realpath "$2")"
mkdir -p "$3"
work="$(realpath "$3")"
out="$work/out"

fail() { echo "real_bluez: FAIL $*" >&2; exit 1; }

# CI installs these (scripts/setup.sh); without them the test cannot say anything.
for tool in qemu-system-x86_64 btvirt bluetoothctl btmgmt busybox modprobe depmod dbus-daemon curl; do
  command -v "$tool" > /dev/null || fail "$tool is missing (run scripts/setup.sh test)"
done
/usr/bin/python3 -c 'import dbus, gi' 2> /dev/null || fail "python3-dbus or python3-gi is missing (run scripts/setup.sh test)"
[[ -x /usr/libexec/bluetooth/bluetoothd ]] || fail "bluetoothd is missing (run scripts/setup.sh test)"
((EUID == 0)) || fail "needs root (the guest shares this machine's root read-only and runs as root in it)"
release="$("$here/guest_image.sh" "$work")" || fail "no guest kernel (see above)"

rm -rf "$out"
mkdir -p "$out"
if [[ -w /dev/kvm ]]; then
  accel=(-enable-kvm -cpu host)
else
  accel=(-accel tcg)
fi
echo "real_bluez: booting $release ($([[ ${accel[0]} == -enable-kvm ]] && echo KVM || echo TCG)) with $bridge"
booted=$(date +%s)
# No network device: nothing leaves the guest. The host's root is shared
# read-only; only the output folder is writable.
timeout 420 qemu-system-x86_64 -nographic -no-reboot -m 1024 -smp 2 -nic none "${accel[@]}" \
  -kernel "$work/kern/boot/vmlinuz-$release" -initrd "$work/initrd.img" \
  -append "console=ttyS0 panic=-1 quiet loglevel=4 rb.stage2=$here/guest/stage2.sh rb.out=$out rb.bridge=$bridge rb.sim=$fake_sim rb.kern=$work/kern rb.monitor=${REAL_BLUEZ_MONITOR:-0}" \
  -virtfs local,path=/,mount_tag=host,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$out,mount_tag=out,security_model=none,multidevs=remap" \
  < /dev/null 2>&1 | tee "$out/console.log" | grep --line-buffered -E '^real_bluez'
qemu_status=${PIPESTATUS[0]}
echo "real_bluez: the guest ran $(($(date +%s) - booted)) s (qemu status $qemu_status); logs in $out"

# Every scenario must have reported, and passed.
failed=0
for name in relay status_endpoint phone_closed bluetoothd_restart adapter_power scan_by_another diagnose; do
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
  fail "$failed scenario(s) of 7; logs in $out"
fi
echo "real_bluez: all 7 scenarios passed"
