#pragma once
// What tray_probe.exe and its hook DLL agree on.

#include <windows.h>

// Registered by name in both processes.
inline constexpr const wchar_t* READ_MENU_MESSAGE = L"LofthavenTrayProbe.ReadMenu";
// WM_COPYDATA's dwData for a menu read by the hook; Shell_NotifyIconW's
// copies carry a NIM_ code (0 to 4) there.
inline constexpr ULONG_PTR MENU_COPY_TAG = 0x4C4D454EU;
