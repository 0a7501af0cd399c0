#!/usr/bin/env bash
# Makes a fresh Wine prefix with the stand-in Bluetooth runtime registered the
# way Windows registers its own runtime classes, under
# HKLM\Software\Microsoft\WindowsRuntime\ActivatableClassId\<class>: DllPath
# (the value Wine's combase reads) and ActivationType 0 (in-process).
# Usage: register_phone.sh PREFIX DLL   (WINEDEBUG etc. from CTest)
set -euo pipefail
prefix="$1" dll="$2"
export WINEPREFIX="$prefix"
rm -rf "$prefix"
wineboot -i
wineserver -w
path="$(winepath -w "$dll" | tr -d '\r')"
for class in Windows.Devices.Bluetooth.BluetoothAdapter Windows.Devices.Bluetooth.BluetoothLEDevice \
  Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession \
  Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher; do
  key="HKLM\\Software\\Microsoft\\WindowsRuntime\\ActivatableClassId\\$class"
  wine reg add "$key" /v DllPath /t REG_SZ /d "$path" /f >/dev/null
  wine reg add "$key" /v ActivationType /t REG_DWORD /d 0 /f >/dev/null
  wine reg query "$key" /v DllPath | tr -d '\r' | grep -qF "$path" || { echo "FAIL: $class not registered" >&2; exit 1; }
done
wineserver -w
