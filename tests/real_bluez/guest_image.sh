#!/usr/bin/env bash
# Makes (once) what the guest boots: Debian's generic kernel, unpacked rather
# than installed, with its module index, and a small initramfs holding static
# busybox, the modules needed to reach the host's root over 9p and the init.
# Kept under WORK, so later runs reuse them.
#   guest_image.sh WORK
# Prints the kernel release on success; says what is missing otherwise.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"

missing() { echo "real_bluez: $*" >&2; exit 1; }

(($# == 1)) || { echo "usage: $0 WORK" >&2; exit 2; }
# Folders under WORK are removed and rewritten as root.
work="$(realpath -e -- "$1")" || missing "the work folder $1 does not resolve"
[[ "$work" != / ]] || missing "refusing the work folder $1: it resolves to /"
kern="$work/kern"

if ! ls "$kern"/boot/vmlinuz-* > /dev/null 2>&1; then
  # The generic flavour: the cloud one is built without Bluetooth.
  kernel_package() { apt-cache depends linux-image-amd64 2> /dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'; }
  # Package lists that are missing or older than the archive are read afresh once.
  refresh_lists() { apt-get update -q -o DPkg::Lock::Timeout=600 > /dev/null; }
  pkg="$(kernel_package)"
  [[ -n "$pkg" ]] || { refresh_lists && pkg="$(kernel_package)"; }
  [[ -n "$pkg" ]] || missing "apt-cache knows no linux-image-amd64"
  mkdir -p "$work/debs"
  deb="$(ls /var/cache/apt/archives/"${pkg}"_*.deb "$work/debs/${pkg}"_*.deb 2> /dev/null | head -1 || true)"
  if [[ -z "$deb" ]]; then
    download() { (cd "$work/debs" && apt-get download -q "$pkg" > /dev/null); }
    download || { refresh_lists && pkg="$(kernel_package)" && download; } || missing "apt-get download $pkg failed"
    deb="$(ls "$work/debs/${pkg}"_*.deb | head -1)"
  fi
  rm -rf "$kern.partial"
  mkdir -p "$kern.partial"
  dpkg -x "$deb" "$kern.partial"
  release="$(ls "$kern.partial/lib/modules" | head -1)"
  grep -q '^CONFIG_BT_HCIVHCI=m' "$kern.partial/boot/config-$release" || missing "$pkg has no virtual HCI driver"
  depmod -b "$kern.partial" "$release"
  mv "$kern.partial" "$kern"
  rm -rf "$work/debs"
fi
release="$(ls "$kern/lib/modules" | head -1)"

initrd="$work/initrd.img"
if [[ ! -s "$initrd" || "$initrd" -ot "$here/guest/init" || "$initrd" -ot "$0" ]]; then
  tree="$work/initrd.d"
  rm -rf "$tree"
  mkdir -p "$tree"/{bin,proc,sys,dev,host,lib/modules}
  cp /bin/busybox "$tree/bin/busybox"
  file -L "$tree/bin/busybox" | grep -q 'statically linked' || missing "/bin/busybox is not static (install busybox-static)"
  # Loaded by the init in this order, dependencies first. The random-number
  # generators come first: without them the kernel's ECDH self-test fails,
  # and with it SMP (no pairing, no private addresses). What they look up by
  # name as they start (SHA-3 for the jitter source; CTR and SHA-512 for the
  # DRBG's variants) has no modprobe to load it this early, so it comes
  # before them. The crypto and virtual HCI modules are here too: loading
  # them on demand over 9p is slow.
  for module in sha3_generic jitterentropy_rng ctr sha512_generic drbg virtio_pci 9pnet_virtio 9p hci_vhci cmac ecb ecdh_generic af_alg algif_skcipher algif_hash; do
    modprobe -d "$kern" -S "$release" --show-depends "$module" | awk '/^insmod/ {print $2}'
  done | awk '!seen[$0]++' | while read -r path; do
    cp "$path" "$tree/lib/modules/"
    basename "$path" >> "$tree/lib/modules/order"
  done
  cp "$here/guest/init" "$tree/init"
  chmod +x "$tree/init"
  (cd "$tree" && find . | busybox cpio -o -H newc 2> /dev/null | gzip -1) > "$initrd.partial"
  mv "$initrd.partial" "$initrd"
  rm -rf "$tree"
fi
echo "$release"
