// The part of tray_probe.exe that reads a popup menu. Windows keeps a menu's
// items in the process that made it, so the probe installs this DLL's
// procedure as a global WH_CALLWNDPROC hook; Windows loads the DLL into the
// program when the hook first runs there. When the probe sends the menu's
// window READ_MENU_MESSAGE (wparam: the probe's window), the hook reads the
// menu in the program's own thread and sends it back as WM_COPYDATA
// (dwData: MENU_COPY_TAG), one entry a line: "<s|i><enabled 0/1><checked 0/1><text>".
#include <string>

#include <windows.h>

#include "tests/platform/win32_tray/tray_probe_hook.hpp"

extern "C" __declspec(dllexport) LRESULT CALLBACK probe_hook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION) {
    const auto* call = reinterpret_cast<const CWPSTRUCT*>(lparam);
    if (call->message == RegisterWindowMessageW(READ_MENU_MESSAGE)) {
      const auto menu = reinterpret_cast<HMENU>(SendMessageW(call->hwnd, MN_GETHMENU, 0, 0));
      std::wstring lines;
      const int count = GetMenuItemCount(menu);
      for (int i = 0; i < count; ++i) {
        wchar_t text[256] = {};
        MENUITEMINFOW info{};
        info.cbSize = sizeof(info);
        info.fMask = MIIM_FTYPE | MIIM_STATE | MIIM_STRING;
        info.dwTypeData = text;
        info.cch = 255;
        GetMenuItemInfoW(menu, static_cast<UINT>(i), TRUE, &info);
        lines += (info.fType & MFT_SEPARATOR) != 0 ? L's' : L'i';
        lines += (info.fState & MFS_DISABLED) != 0 ? L'0' : L'1';
        lines += (info.fState & MFS_CHECKED) != 0 ? L'1' : L'0';
        lines += text;
        lines += L'\n';
      }
      COPYDATASTRUCT copy{};
      copy.dwData = MENU_COPY_TAG;
      copy.cbData = static_cast<DWORD>(lines.size() * sizeof(wchar_t));
      copy.lpData = lines.data();
      SendMessageW(reinterpret_cast<HWND>(call->wParam), WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&copy));
    }
  }
  return CallNextHookEx(nullptr, code, wparam, lparam);
}
