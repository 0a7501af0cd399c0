#!/usr/bin/env bash
# Installs every Debian package the project needs, only when something is missing.
# Usage: scripts/setup.sh [base|test|package|all]   (default: all)
set -euo pipefail

want="${1:-all}"

base=(
  build-essential cmake ninja-build pkg-config ccache
  libboost1.81-dev libcli11-dev
  libsdbus-c++-dev libsystemd-dev
  libgtk-3-dev libayatana-appindicator3-dev libnotify-dev
  libgnustep-base-dev libgnustep-gui-dev gnustep-back0.29
)
test=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  dbus dbus-bin iproute2 procps psmisc
  xvfb xauth python3-gi python3-dbus gir1.2-glib-2.0 libxml2-utils desktop-file-utils
  systemd strace tmux
  clang libclang-rt-14-dev clang-format clang-tidy
  chromium wrk
  # The golfer's page in a browser engine beside Chromium's (tests/dashboard),
  # driven from Node.
  gir1.2-webkit2-4.1 nodejs
  g++-mingw-w64-x86-64-posix wine wine64
  wine64-tools libwine-dev
  gnustep-make libobjc-12-dev
  # The real BlueZ in a qemu guest (tests/real_bluez): the guest boots Debian's
  # kernel (fetched by the test itself) and runs these from the host's root.
  qemu-system-x86 bluez bluez-test-tools busybox-static kmod curl file
)
# Release artefacts (scripts/package.sh) and their checks.
package=(
  dpkg-dev fakeroot file lintian
  g++-mingw-w64-x86-64-posix nsis
)

case "$want" in
  base) pkgs=("${base[@]}") ;;
  package) pkgs=("${base[@]}" "${package[@]}") ;;
  test | all) pkgs=("${base[@]}" "${test[@]}" "${package[@]}") ;;
  *) echo "usage: $0 [base|test|package|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q -o DPkg::Lock::Timeout=600
  apt-get install -y -q --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
