// The menu-bar toolkit on Windows: an icon in the notification area whose
// tooltip is the title, a popup menu built afresh each time it opens,
// balloon notifications and timers on the UI thread, all in plain Win32.
// Text is UTF-8 inside and UTF-16 at every Win32 call.
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <windows.h>
// shellapi.h builds on windows.h.
#include <objbase.h>
#include <shellapi.h>

#include "platform/menubar_toolkit.hpp"
#include "platform/win32_tray/resources.h"

namespace lofthaven::platform {
namespace {

constexpr UINT TRAY_CALLBACK = WM_APP + 1;
constexpr UINT ICON_ID = 1;
constexpr const wchar_t* WINDOW_CLASS = L"LofthavenBridgeTray";
// Local\ is this sign-in session's namespace: one icon per signed-in user.
constexpr const wchar_t* INSTANCE_MUTEX = L"Local\\LofthavenBridgeMenubar";
constexpr UINT QUIT_COMMAND = 0xFFFF;  // menu command ids start at 1; 0 means none
// The timer that adds the icon again while the notification area is not yet
// there; the toolkit's own timers count up from 1 and never reach it.
constexpr UINT_PTR ADD_RETRY_TIMER = 0x7ADD0000;
constexpr UINT ADD_RETRY_MS = 2000;
constexpr int ADD_RETRIES = 90;  // three minutes: a slow sign-in, not forever

std::wstring widen(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring result(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), result.data(), size);
  return result;
}

// A menu takes "&" as the mark of the next letter's shortcut; every text we
// show comes as plain text (names and messages from simulators among them),
// so each "&" is doubled to show as itself.
std::wstring menu_text(std::string_view text) {
  std::wstring escaped;
  for (const wchar_t c : widen(text)) {
    escaped += c;
    if (c == L'&') {
      escaped += L'&';
    }
  }
  return escaped;
}

// Copies `text` into a fixed Win32 field of `N` characters with its
// terminating null. A longer text is cut, never inside a surrogate pair, and
// ends in "…" so the cut shows.
template <std::size_t N>
void copy_field(wchar_t (&field)[N], std::string_view text) {  // NOLINT(cppcoreguidelines-avoid-c-arrays)
  std::wstring wide = widen(text);
  if (wide.size() > N - 1) {
    wide.resize(N - 2);
    if (!wide.empty() && IS_HIGH_SURROGATE(wide.back())) {
      wide.pop_back();
    }
    wide += L'\u2026';
  }
  wide.copy(field, wide.size());
  field[wide.size()] = L'\0';
}

class TrayItem final : public menubar::CheckItem {
 public:
  TrayItem(UINT id, std::string_view text, std::function<void()> action, bool checkable, bool checked)
      : id_{id}, text_{text}, action_{std::move(action)}, checkable_{checkable}, checked_{checked} {}

  void set_text(std::string_view text) override {
    text_ = text;
    refresh_open_menu();
  }
  void set_checked(bool checked) override {
    checked_ = checked;
    refresh_open_menu();
  }

  // Adds this item to `menu`, which stays the one to update while it is open.
  void append_to(HMENU menu) {
    const auto flags = static_cast<UINT>(MF_STRING | (action_ ? MF_ENABLED : MF_GRAYED) |
                                         (checkable_ && checked_ ? MF_CHECKED : MF_UNCHECKED));
    AppendMenuW(menu, flags, id_, menu_text(text_).c_str());
    open_menu_ = menu;
  }
  void menu_closed() { open_menu_ = nullptr; }

  void pick() const {
    if (action_) {
      action_();
    }
  }
  [[nodiscard]] UINT id() const { return id_; }

 private:
  // A timer may change the item while its menu is open (the menu's modal
  // loop still dispatches them): the open menu follows.
  void refresh_open_menu() {
    if (open_menu_ == nullptr) {
      return;
    }
    const std::wstring wide = menu_text(text_);
    MENUITEMINFOW info{};
    info.cbSize = sizeof(info);
    info.fMask = MIIM_STRING | MIIM_STATE;
    info.dwTypeData = const_cast<wchar_t*>(wide.c_str());  // NOLINT(cppcoreguidelines-pro-type-const-cast)
    info.fState = static_cast<UINT>((action_ ? MFS_ENABLED : MFS_GRAYED) |
                                    (checkable_ && checked_ ? MFS_CHECKED : MFS_UNCHECKED));
    SetMenuItemInfoW(open_menu_, id_, FALSE, &info);
  }

  UINT id_;
  std::string text_;
  std::function<void()> action_;
  bool checkable_;
  bool checked_;
  HMENU open_menu_ = nullptr;
};

class TrayTimer final : public menubar::Timer {
 public:
  TrayTimer(HWND window, UINT_PTR id, std::chrono::milliseconds period, std::function<void(menubar::Timer&)> tick)
      : window_{window},
        id_{id},
        tick_{std::move(tick)},
        running_{SetTimer(window_, id_, static_cast<UINT>(period.count()), nullptr) != 0} {}
  ~TrayTimer() override { stop(); }
  TrayTimer(const TrayTimer&) = delete;
  TrayTimer& operator=(const TrayTimer&) = delete;

  void stop() override {
    if (running_) {
      KillTimer(window_, id_);
      running_ = false;
    }
  }
  void fire() {
    if (running_) {
      tick_(*this);
    }
  }
  [[nodiscard]] UINT_PTR id() const { return id_; }

 private:
  HWND window_;
  UINT_PTR id_;
  std::function<void(menubar::Timer&)> tick_;
  bool running_ = false;
};

class Win32TrayToolkit final : public menubar::MenuBarToolkit {
 public:
  explicit Win32TrayToolkit(HANDLE instance_mutex) : instance_mutex_{instance_mutex} {}
  ~Win32TrayToolkit() override {
    timers_.clear();
    remove_icon();
    if (window_ != nullptr) {
      DestroyWindow(window_);
    }
    if (icon_ != nullptr) {
      DestroyIcon(icon_);
    }
    if (instance_mutex_ != nullptr) {
      CloseHandle(instance_mutex_);
    }
  }
  Win32TrayToolkit(const Win32TrayToolkit&) = delete;
  Win32TrayToolkit& operator=(const Win32TrayToolkit&) = delete;

  void create_app(std::string_view name, std::string_view title, std::string_view quit_label) override {
    name_ = name;
    title_ = title;
    quit_label_ = quit_label;
    HINSTANCE module = GetModuleHandleW(nullptr);
    // Explorer broadcasts this message when it starts again: the icon must be added anew.
    taskbar_created_ = RegisterWindowMessageW(L"TaskbarCreated");

    WNDCLASSEXW window_class{};
    window_class.cbSize = sizeof(window_class);
    window_class.lpfnWndProc = &Win32TrayToolkit::window_proc;
    window_class.hInstance = module;
    window_class.lpszClassName = WINDOW_CLASS;
    RegisterClassExW(&window_class);
    // A hidden top-level window, not a message-only one: those never get
    // broadcasts such as TaskbarCreated.
    window_ = CreateWindowExW(0, WINDOW_CLASS, widen(name_).c_str(), WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr,
                              module, this);
    icon_ = static_cast<HICON>(LoadImageW(module, MAKEINTRESOURCEW(IDI_LOFTHAVEN_FLAG), IMAGE_ICON,
                                          GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    add_icon_or_retry();
  }

  void set_title(std::string_view title) override {
    if (title == title_) {
      return;
    }
    title_ = title;
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_TIP | NIF_SHOWTIP;
    copy_field(data.szTip, title_);
    Shell_NotifyIconW(NIM_MODIFY, &data);
  }

  menubar::MenuItem& make_item(std::string_view text, std::function<void()> action) override {
    return items_.emplace_back(next_command_++, text, std::move(action), false, false);
  }

  menubar::CheckItem& make_check_item(std::string_view text, bool checked, std::function<void()> action) override {
    return items_.emplace_back(next_command_++, text, std::move(action), true, checked);
  }

  void set_menu(const std::vector<menubar::MenuEntry>& entries) override { menu_ = entries; }

  menubar::Timer& start_timer(std::chrono::milliseconds period, std::function<void(menubar::Timer&)> tick) override {
    return timers_.emplace_back(window_, next_timer_++, period, std::move(tick));
  }

  void notify(std::string_view title, std::string_view subtitle, std::string_view message) override {
    // A balloon has a title and a text; the subtitle opens the text.
    std::string text{subtitle};
    text += '\n';
    text += message;
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_INFO;
    copy_field(data.szInfoTitle, title);
    copy_field(data.szInfo, text);
    data.dwInfoFlags = NIIF_INFO;
    if (!icon_added_ || Shell_NotifyIconW(NIM_MODIFY, &data) == FALSE) {
      throw menubar::ToolkitError{"the notification area did not take the notification"};
    }
  }

  int run() override {
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    return 0;
  }

 private:
  static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_NCCREATE) {
      const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);                           // NOLINT
      SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));  // NOLINT
    }
    auto* self = reinterpret_cast<Win32TrayToolkit*>(GetWindowLongPtrW(window, GWLP_USERDATA));  // NOLINT
    if (self != nullptr && self->handle(message, wparam, lparam)) {
      return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
  }

  bool handle(UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == TRAY_CALLBACK) {
      if (version_4_) {
        // NOTIFYICON_VERSION_4: the event in the low word of lparam, the
        // anchor point in wparam. Either click opens the menu.
        switch (LOWORD(lparam)) {
          case WM_CONTEXTMENU:
          case NIN_SELECT:
          case NIN_KEYSELECT:
            show_menu(static_cast<short>(LOWORD(wparam)), static_cast<short>(HIWORD(wparam)));
            break;
          default:
            break;
        }
        return true;
      }
      // The old protocol: the mouse message itself in lparam and no
      // anchor, so the menu opens at the pointer.
      switch (static_cast<UINT>(lparam)) {
        case WM_LBUTTONUP:
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU: {
          POINT at{};
          GetCursorPos(&at);
          show_menu(at.x, at.y);
          break;
        }
        default:
          break;
      }
      return true;
    }
    if (message == taskbar_created_ && taskbar_created_ != 0) {
      icon_added_ = false;
      add_icon_or_retry();
      return true;
    }
    switch (message) {
      case WM_TIMER:
        if (wparam == ADD_RETRY_TIMER) {
          retry_add();
          return true;
        }
        for (auto& timer : timers_) {
          if (timer.id() == wparam) {
            timer.fire();
            break;
          }
        }
        return true;
      case WM_DESTROY:
        PostQuitMessage(0);
        return true;
      default:
        return false;
    }
  }

  [[nodiscard]] NOTIFYICONDATAW icon_data() const {
    NOTIFYICONDATAW data{};
    data.cbSize = sizeof(data);
    data.hWnd = window_;
    data.uID = ICON_ID;
    return data;
  }

  // True once the icon is in the notification area.
  bool add_icon() {
    NOTIFYICONDATAW data = icon_data();
    data.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    data.uCallbackMessage = TRAY_CALLBACK;
    data.hIcon = icon_;
    copy_field(data.szTip, title_);
    if (Shell_NotifyIconW(NIM_ADD, &data) == FALSE) {
      return false;
    }
    icon_added_ = true;
    // The shell's own structure keeps the version in a union with the timeout.
    data.uVersion = NOTIFYICON_VERSION_4;  // NOLINT(cppcoreguidelines-pro-type-union-access)
    // An area that keeps the old protocol puts the mouse message in lparam
    // instead: handle() reads the callbacks by the version we got.
    version_4_ = Shell_NotifyIconW(NIM_SETVERSION, &data) != FALSE;
    return true;
  }

  // At sign-in the notification area may come up after us, and its
  // TaskbarCreated broadcast is not always seen: a failed add is tried again
  // on a timer for a while.
  void add_icon_or_retry() {
    if (add_icon()) {
      stop_retrying();
    } else if (retries_left_ == 0 && window_ != nullptr) {
      retries_left_ = ADD_RETRIES;
      SetTimer(window_, ADD_RETRY_TIMER, ADD_RETRY_MS, nullptr);
    }
  }

  void retry_add() {
    if (icon_added_ || add_icon() || --retries_left_ <= 0) {
      stop_retrying();  // added, or given up: only TaskbarCreated is left
    }
  }

  void stop_retrying() {
    if (window_ != nullptr) {
      KillTimer(window_, ADD_RETRY_TIMER);
    }
    retries_left_ = 0;
  }

  void remove_icon() {
    if (icon_added_) {
      NOTIFYICONDATAW data = icon_data();
      Shell_NotifyIconW(NIM_DELETE, &data);
      icon_added_ = false;
    }
  }

  void show_menu(int x, int y) {
    HMENU menu = CreatePopupMenu();
    std::vector<TrayItem*> shown;
    for (const auto& entry : menu_) {
      if (const auto* item = std::get_if<menubar::MenuItem*>(&entry)) {
        auto* ours = dynamic_cast<TrayItem*>(*item);
        if (ours != nullptr) {
          ours->append_to(menu);
          shown.push_back(ours);
        }
      } else {
        AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
      }
    }
    AppendMenuW(menu, MF_STRING, QUIT_COMMAND, menu_text(quit_label_).c_str());

    // Without the foreground the menu would not close when the user clicks
    // elsewhere; the message posted after it lets a second click open it again.
    SetForegroundWindow(window_);
    const UINT flags = TPM_RIGHTBUTTON | TPM_RETURNCMD | TPM_NONOTIFY |
                       (GetSystemMetrics(SM_MENUDROPALIGNMENT) != 0 ? TPM_RIGHTALIGN : TPM_LEFTALIGN) | TPM_BOTTOMALIGN;
    const auto command = static_cast<UINT>(TrackPopupMenuEx(menu, flags, x, y, window_, nullptr));
    PostMessageW(window_, WM_NULL, 0, 0);
    for (auto* item : shown) {
      item->menu_closed();
    }
    DestroyMenu(menu);

    if (command == QUIT_COMMAND) {
      quit();
      return;
    }
    for (auto* item : shown) {
      if (item->id() == command) {
        item->pick();
        break;
      }
    }
  }

  void quit() {
    timers_.clear();
    remove_icon();
    DestroyWindow(window_);  // WM_DESTROY ends run()
    window_ = nullptr;
  }

  HANDLE instance_mutex_;
  std::string name_;
  std::string title_;
  std::string quit_label_;
  HWND window_ = nullptr;
  HICON icon_ = nullptr;
  UINT taskbar_created_ = 0;
  bool icon_added_ = false;
  bool version_4_ = false;
  int retries_left_ = 0;
  std::list<TrayItem> items_;  // stable addresses: the menu points at them
  std::vector<menubar::MenuEntry> menu_;
  std::list<TrayTimer> timers_;
  UINT next_command_ = 1;
  UINT_PTR next_timer_ = 1;
};

// Takes the single-instance guard into `mutex`, or tells that another copy
// holds it. Without a guard the answer is yes unless the system says the
// name is free: a second icon and engine are worse than none.
bool another_instance_runs(HANDLE& mutex) {
  mutex = CreateMutexW(nullptr, FALSE, INSTANCE_MUTEX);
  if (mutex != nullptr) {
    return GetLastError() == ERROR_ALREADY_EXISTS;
  }
  // Denied access, or the name taken by an object of another kind: someone
  // holds it. Only a name that does not exist at all leaves us unguarded.
  HANDLE existing = OpenMutexW(SYNCHRONIZE, FALSE, INSTANCE_MUTEX);
  if (existing != nullptr) {
    CloseHandle(existing);
    return true;
  }
  return GetLastError() != ERROR_FILE_NOT_FOUND;
}

}  // namespace

std::unique_ptr<menubar::MenuBarToolkit> make_menubar_toolkit(int /*argc*/, char** /*argv*/) {
  HANDLE mutex = nullptr;
  if (another_instance_runs(mutex)) {
    // Another copy already shows the icon and runs the bridge: leave before
    // anything starts.
    ExitProcess(0);
  }
  // ShellExecuteW may hand the address to a shell extension, which needs COM
  // on the calling thread: this one, the UI thread.
  (void)CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  return std::make_unique<Win32TrayToolkit>(mutex);
}

void open_in_browser(const std::string& url) {
  // The default handler of https, as Explorer would start it.
  const auto result = reinterpret_cast<INT_PTR>(  // NOLINT(cppcoreguidelines-pro-type-reinterpret-cast)
      ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) {
    throw menubar::ToolkitError{"no program opens " + url + " (error " + std::to_string(result) + ")"};
  }
}

}  // namespace lofthaven::platform
