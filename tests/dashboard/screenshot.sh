#!/usr/bin/env bash
# Takes docs/dashboard.png: the Chromium test's tidy session of eight shots,
# at 1280x800. Runs itself in a network namespace of its own (root only).
# Usage: screenshot.sh BRIDGE FAKE_PHONE OUTPUT.png
set -euo pipefail
if [ "${LOFTHAVEN_IN_NETNS:-}" != 1 ]; then
  exec env LOFTHAVEN_IN_NETNS=1 unshare -n -- bash "$0" "$@"
fi
ip link set lo up
LOFTHAVEN_DASHBOARD_SCREENSHOT="$(realpath -m "$3")" exec bash "$(dirname "$0")/chromium_test.sh" "$1" "$2"
