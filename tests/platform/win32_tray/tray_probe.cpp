// Plays the notification area for lofthaven_menubar.exe under Wine and looks
// at the program only through what Windows offers any other program: it is
// the window that Shell_NotifyIconW talks to (class Shell_TrayWnd, as
// Explorer's taskbar), sends the icon's callback message as a click would,
// reads the popup menu through a global window hook (tray_probe_hook.dll)
// and drives it with the keyboard.
//
// Commands on standard input, one per line; each answer is one line of JSON
// on standard output:
//   state            the icon as the program last set it, and every balloon
//   menu EVENT       sends the callback message with EVENT (contextmenu or
//                    select; rbuttonup as an area without NOTIFYICON_VERSION_4
//                    sends it) and reads the menu that opens
//   pick INDEX       picks entry INDEX of the open menu with the keyboard
//   close            closes the open menu with Escape
//   taskbar          broadcasts TaskbarCreated, as a restarted Explorer does
//   refuse CODE N    fails the next N calls of CODE (add or setversion), as
//                    an area that is not up yet, or keeps the old protocol
//   squat / unsquat  holds the program's single-instance name as an event,
//                    so that creating its mutex fails, and lets it go
//   quit             ends the probe
//
// Wine's shell32 hands each Shell_NotifyIconW call to this window as
// WM_COPYDATA (dwData: the NIM_ code) in a layout of its own, declared below
// as Wine 8 sends it.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>
// shellapi.h builds on windows.h.
#include <shellapi.h>

#include "tests/platform/win32_tray/tray_probe_hook.hpp"

namespace {

struct WineIconInfo {
  UINT width;
  UINT height;
  UINT planes;
  UINT bpp;
};

struct WineNotifyData {
  LONG window;
  UINT id;
  UINT flags;
  UINT callback_message;
  WCHAR tip[128];
  DWORD state;
  DWORD state_mask;
  WCHAR info[256];
  UINT timeout_or_version;
  WCHAR info_title[64];
  DWORD info_flags;
  GUID guid;
  WineIconInfo icon;  // followed by the icon's bits
};

struct Balloon {
  std::wstring title;
  std::wstring text;
};

struct IconState {
  bool present = false;
  int adds = 0;
  int refused = 0;  // calls failed on purpose
  int deletes = 0;
  HWND owner = nullptr;
  UINT id = 0;
  UINT callback_message = 0;
  UINT version = 0;
  bool has_icon = false;
  UINT icon_width = 0;
  std::wstring tip;
  bool show_tip = false;
  std::vector<Balloon> balloons;
};

std::mutex state_mutex;
IconState icon_state;
std::wstring menu_lines;  // the last menu the hook read
int refuse_adds = 0;
int refuse_setversions = 0;
bool menu_read = false;

std::string utf8(const std::wstring& text) {
  if (text.empty()) {
    return {};
  }
  const int size =
      WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string result(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size, nullptr, nullptr);
  return result;
}

std::string json_string(const std::wstring& text) {
  std::string out = "\"";
  for (const unsigned char c : utf8(text)) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buffer[8];
      std::snprintf(buffer, sizeof(buffer), "\\u%04x", c);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::wstring field(const WCHAR* text, std::size_t size) {
  std::size_t n = 0;
  while (n < size && text[n] != 0) {
    ++n;
  }
  return {text, n};
}

void take(DWORD code, const COPYDATASTRUCT& copy) {
  if (copy.cbData < sizeof(WineNotifyData)) {
    return;
  }
  WineNotifyData data;
  std::memcpy(&data, copy.lpData, sizeof(data));
  const std::lock_guard lock{state_mutex};
  auto& s = icon_state;
  if (code == NIM_DELETE) {
    s.present = false;
    ++s.deletes;
    return;
  }
  if (code == NIM_ADD) {
    s = IconState{
        .present = true, .adds = s.adds + 1, .refused = s.refused, .deletes = s.deletes, .balloons = s.balloons};
    s.owner = reinterpret_cast<HWND>(static_cast<std::intptr_t>(data.window));
    s.id = data.id;
  }
  if (code == NIM_SETVERSION) {
    s.version = data.timeout_or_version;
    return;
  }
  if ((data.flags & NIF_MESSAGE) != 0) {
    s.callback_message = data.callback_message;
  }
  if ((data.flags & NIF_ICON) != 0) {
    s.has_icon = data.icon.width != 0;
    s.icon_width = data.icon.width;
  }
  if ((data.flags & NIF_TIP) != 0) {
    s.tip = field(data.tip, 128);
    s.show_tip = (data.flags & NIF_SHOWTIP) != 0;
  }
  if ((data.flags & NIF_INFO) != 0) {
    s.balloons.push_back({field(data.info_title, 64), field(data.info, 256)});
  }
}

LRESULT CALLBACK tray_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  if (message == WM_COPYDATA) {
    const auto* copy = reinterpret_cast<const COPYDATASTRUCT*>(lparam);
    if (copy->dwData == MENU_COPY_TAG) {
      const std::lock_guard lock{state_mutex};
      menu_lines.assign(static_cast<const wchar_t*>(copy->lpData), copy->cbData / sizeof(wchar_t));
      menu_read = true;
    } else {
      // shell32 returns this answer from Shell_NotifyIconW.
      {
        const std::lock_guard lock{state_mutex};
        int* refuse = copy->dwData == NIM_ADD          ? &refuse_adds
                      : copy->dwData == NIM_SETVERSION ? &refuse_setversions
                                                       : nullptr;
        if (refuse != nullptr && *refuse > 0) {
          --*refuse;
          ++icon_state.refused;
          return FALSE;
        }
      }
      take(static_cast<DWORD>(copy->dwData), *copy);
    }
    return TRUE;
  }
  return DefWindowProcW(window, message, wparam, lparam);
}

void answer(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

std::string state_json() {
  const std::lock_guard lock{state_mutex};
  const auto& s = icon_state;
  std::string out =
      "{\"present\": " + std::string{s.present ? "true" : "false"} + ", \"adds\": " + std::to_string(s.adds) +
      ", \"refused\": " + std::to_string(s.refused) + ", \"deletes\": " + std::to_string(s.deletes) +
      ", \"version\": " + std::to_string(s.version) + ", \"has_icon\": " + (s.has_icon ? "true" : "false") +
      ", \"icon_width\": " + std::to_string(s.icon_width) + ", \"show_tip\": " + (s.show_tip ? "true" : "false") +
      ", \"callback\": " + std::to_string(s.callback_message) + ", \"tip\": " + json_string(s.tip) +
      ", \"balloons\": [";
  for (std::size_t i = 0; i < s.balloons.size(); ++i) {
    out += (i == 0 ? "" : ", ") + std::string{"{\"title\": "} + json_string(s.balloons[i].title) +
           ", \"text\": " + json_string(s.balloons[i].text) + "}";
  }
  return out + "]}";
}

// The open popup menu of the program that owns the icon, if any.
HWND open_menu() {
  HWND owner = nullptr;
  {
    const std::lock_guard lock{state_mutex};
    owner = icon_state.owner;
  }
  DWORD owner_process = 0;
  GetWindowThreadProcessId(owner, &owner_process);
  HWND found = nullptr;
  while ((found = FindWindowExW(nullptr, found, L"#32768", nullptr)) != nullptr) {
    DWORD process = 0;
    GetWindowThreadProcessId(found, &process);
    if (process == owner_process && IsWindowVisible(found) != FALSE) {
      return found;
    }
  }
  return nullptr;
}

template <typename Check>
bool wait_until(Check check, std::chrono::milliseconds limit = std::chrono::seconds{5}) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!check()) {
    if (std::chrono::steady_clock::now() > end) {
      return false;
    }
    Sleep(20);
  }
  return true;
}

struct Entry {
  bool separator = false;
  bool enabled = true;
  bool checked = false;
  std::wstring text;
};

HWND tray_window = nullptr;

// The entries of the open menu `popup`, read by the hook in its program.
std::vector<Entry> read_menu(HWND popup, bool& readable) {
  {
    const std::lock_guard lock{state_mutex};
    menu_read = false;
  }
  DWORD_PTR result = 0;
  SendMessageTimeoutW(popup, RegisterWindowMessageW(READ_MENU_MESSAGE), reinterpret_cast<WPARAM>(tray_window), 0,
                      SMTO_ABORTIFHUNG, 5000, &result);
  std::wstring lines;
  {
    const std::lock_guard lock{state_mutex};
    readable = menu_read;
    lines = menu_lines;
  }
  std::vector<Entry> entries;
  std::size_t start = 0;
  while (readable && start < lines.size()) {
    const auto end = lines.find(L'\n', start);
    const std::wstring line = lines.substr(start, end - start);
    start = end == std::wstring::npos ? lines.size() : end + 1;
    if (line.size() < 3) {
      continue;
    }
    entries.push_back({line[0] == L's', line[1] == L'1', line[2] == L'1', line.substr(3)});
  }
  return entries;
}

std::string menu_json(const std::vector<Entry>& entries, bool readable) {
  std::string out = "{\"open\": true, \"readable\": " + std::string{readable ? "true" : "false"} + ", \"items\": [";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    out += (i == 0 ? "" : ", ") + std::string{"{\"separator\": "} + (e.separator ? "true" : "false") +
           ", \"enabled\": " + (e.enabled ? "true" : "false") + ", \"checked\": " + (e.checked ? "true" : "false") +
           ", \"text\": " + json_string(e.text) + "}";
  }
  return out + "]}";
}

void key(HWND popup, WPARAM code) {
  PostMessageW(popup, WM_KEYDOWN, code, 1);
  PostMessageW(popup, WM_KEYUP, code, static_cast<LPARAM>(0xC0000001U));
}

void run_commands() {
  HANDLE squatter = nullptr;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') {
      line.pop_back();
    }
    const auto space = line.find(' ');
    const std::string command = line.substr(0, space);
    const std::string argument = space == std::string::npos ? "" : line.substr(space + 1);
    if (command == "state") {
      answer(state_json());
    } else if (command == "menu") {
      HWND owner = nullptr;
      UINT callback = 0;
      UINT id = 0;
      {
        const std::lock_guard lock{state_mutex};
        owner = icon_state.owner;
        callback = icon_state.callback_message;
        id = icon_state.id;
      }
      // NOTIFYICON_VERSION_4: the event and the icon's id in lparam, the
      // anchor point (here near the bottom right corner) in wparam.
      const WORD event = argument == "select" ? static_cast<WORD>(NIN_SELECT) : static_cast<WORD>(WM_CONTEXTMENU);
      if (argument == "rbuttonup") {
        // The old protocol: the icon's id in wparam, the mouse message in lparam.
        PostMessageW(owner, callback, id, WM_RBUTTONUP);
      } else {
        PostMessageW(owner, callback, MAKEWPARAM(600, 560), MAKELPARAM(event, id));
      }
      HWND popup = nullptr;
      if (!wait_until([&] { return (popup = open_menu()) != nullptr; })) {
        answer("{\"open\": false}");
        continue;
      }
      bool readable = false;
      const auto entries = read_menu(popup, readable);
      answer(menu_json(entries, readable));
    } else if (command == "pick" || command == "close") {
      HWND popup = open_menu();
      if (popup == nullptr) {
        answer("{\"done\": false, \"why\": \"no menu is open\"}");
        continue;
      }
      if (command == "pick") {
        // The keyboard moves over every entry but separators.
        bool readable = false;
        const auto entries = read_menu(popup, readable);
        const auto index = static_cast<std::size_t>(std::stoul(argument));
        int downs = 0;
        for (std::size_t i = 0; i <= index && i < entries.size(); ++i) {
          downs += entries[i].separator ? 0 : 1;
        }
        for (int i = 0; i < downs; ++i) {
          key(popup, VK_DOWN);
        }
        key(popup, VK_RETURN);
      } else {
        key(popup, VK_ESCAPE);
      }
      const bool closed = wait_until([&] { return IsWindow(popup) == FALSE || IsWindowVisible(popup) == FALSE; });
      answer(std::string{"{\"done\": "} + (closed ? "true" : "false") + "}");
    } else if (command == "taskbar") {
      PostMessageW(HWND_BROADCAST, RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
      answer("{\"done\": true}");
    } else if (command == "refuse") {
      const auto space2 = argument.find(' ');
      const std::string code = argument.substr(0, space2);
      const int count = space2 == std::string::npos ? 1 : std::stoi(argument.substr(space2 + 1));
      const std::lock_guard lock{state_mutex};
      (code == "add" ? refuse_adds : refuse_setversions) = count;
      answer("{\"done\": true}");
    } else if (command == "squat") {
      // An object of another kind under the mutex's name: CreateMutexW fails.
      squatter = CreateEventW(nullptr, TRUE, FALSE, L"Local\\LofthavenBridgeMenubar");
      answer(std::string{"{\"done\": "} + (squatter != nullptr ? "true" : "false") + "}");
    } else if (command == "unsquat") {
      CloseHandle(squatter);
      squatter = nullptr;
      answer("{\"done\": true}");
    } else if (command == "quit") {
      answer("{\"done\": true}");
      break;
    } else {
      answer("{\"error\": \"unknown command\"}");
    }
  }
}

}  // namespace

int main() {
  // Explorer keeps a Shell_TrayWnd of its own; shell32 talks to the first
  // one it finds, so this one is made after it and kept topmost.
  wait_until([] { return FindWindowW(L"Shell_TrayWnd", nullptr) != nullptr; }, std::chrono::seconds{5});

  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = &tray_proc;
  window_class.hInstance = GetModuleHandleW(nullptr);
  window_class.lpszClassName = L"Shell_TrayWnd";
  RegisterClassExW(&window_class);
  // Windows loads the hook's DLL into every program with a window; its
  // procedure runs only for the probe's own message.
  HMODULE hook_module = LoadLibraryW(L"tray_probe_hook.dll");
  auto* hook_proc = reinterpret_cast<HOOKPROC>(GetProcAddress(hook_module, "probe_hook"));
  if (hook_proc == nullptr || SetWindowsHookExW(WH_CALLWNDPROC, hook_proc, hook_module, 0) == nullptr) {
    answer("{\"error\": \"the menu hook cannot be installed\"}");
    return 1;
  }

  HWND tray = CreateWindowExW(WS_EX_TOPMOST | WS_EX_NOACTIVATE, L"Shell_TrayWnd", nullptr, WS_POPUP, 0, 0, 1, 1,
                              nullptr, nullptr, window_class.hInstance, nullptr);
  tray_window = tray;
  SetWindowPos(tray, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  if (FindWindowW(L"Shell_TrayWnd", nullptr) != tray) {
    answer("{\"error\": \"another Shell_TrayWnd comes first\"}");
    return 1;
  }
  answer("{\"ready\": true}");

  std::thread commands{[tray] {
    run_commands();
    PostMessageW(tray, WM_CLOSE, 0, 0);
  }};
  MSG message;
  while (GetMessageW(&message, nullptr, 0, 0) > 0) {
    if (message.hwnd == tray && message.message == WM_CLOSE) {
      break;
    }
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  commands.join();
  return 0;
}
