"""Checks the generated macOS property lists: well-formed XML (xmllint), in
Apple's XML form, and holding exactly the keys and values a Mac needs.

    plist_test.py APP_INFO_PLIST CONSOLE_INFO_PLIST VERSION
"""

import plistlib
import subprocess
import sys

USAGE_KEY = "NSBluetoothAlwaysUsageDescription"


def load(path):
    subprocess.run(["xmllint", "--noout", "--nonet", path], check=True)
    with open(path, "rb") as f:
        head = f.read(200)
    assert head.startswith(b'<?xml version="1.0" encoding="UTF-8"?>\n<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN"'), head
    with open(path, "rb") as f:
        return plistlib.load(f, fmt=plistlib.FMT_XML)


def main():
    app_path, console_path, version = sys.argv[1:4]
    app, console = load(app_path), load(console_path)
    expected_app = {
        "CFBundleDevelopmentRegion": "en",
        "CFBundleDisplayName": "Lofthaven Bridge",
        "CFBundleExecutable": "Lofthaven Bridge",
        "CFBundleIdentifier": "app.lofthaven.bridge",
        "CFBundleInfoDictionaryVersion": "6.0",
        "CFBundleName": "Lofthaven Bridge",
        "CFBundlePackageType": "APPL",
        "CFBundleShortVersionString": version,
        "CFBundleVersion": version,
        "LSMinimumSystemVersion": "11.0",
        "LSUIElement": True,
        "NSHighResolutionCapable": True,
    }
    usage = app.pop(USAGE_KEY, None)
    failures = []
    if app != expected_app:
        failures.append(f"app Info.plist: {app} != {expected_app}")
    # In a golfer's words: what it is for, and no placeholder left behind.
    if not usage or "@" in usage or "Bluetooth" not in usage or "iPhone" not in usage:
        failures.append(f"usage text {usage!r}")
    if console.get(USAGE_KEY) != usage:
        failures.append(f"console usage text {console.get(USAGE_KEY)!r} differs from the app's {usage!r}")
    if not console.get("CFBundleIdentifier", "").startswith("app.lofthaven."):
        failures.append(f"console identifier {console.get('CFBundleIdentifier')!r}")
    if console.get("CFBundleVersion") != version:
        failures.append(f"console version {console.get('CFBundleVersion')!r}")
    for failure in failures:
        print("FAIL:", failure)
    if failures:
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
