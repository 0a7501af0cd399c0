#pragma once
// The menu-bar toolkit on Linux desktops: a status-notifier tray item
// (Ayatana AppIndicator) whose label is the title and whose menu is a GTK
// menu, libnotify notifications and GLib timers on the UI thread. No GTK or
// GLib type appears here.
//
// Threading: create, use and run a TrayToolkit on one thread, the UI thread.
// open_in_browser() (the desktop's default handler for the scheme) is meant
// for that thread too.

#include <memory>
#include <string>

#include "platform/menubar_toolkit.hpp"

namespace lofthaven::platform {

class TrayToolkit final : public menubar::MenuBarToolkit {
 public:
  // Opens the display the environment names. Without one the toolkit runs
  // headless: timers and notifications work, there is simply no tray item.
  // A missing tray host is no error either; the program runs on unseen.
  TrayToolkit(int& argc, char**& argv);
  TrayToolkit(const TrayToolkit&) = delete;
  TrayToolkit& operator=(const TrayToolkit&) = delete;
  ~TrayToolkit() override;

  void create_app(std::string_view name, std::string_view title, std::string_view quit_label) override;
  void set_title(std::string_view title) override;
  menubar::MenuItem& make_item(std::string_view text, std::function<void()> action) override;
  menubar::CheckItem& make_check_item(std::string_view text, bool checked, std::function<void()> action) override;
  void set_menu(const std::vector<menubar::MenuEntry>& entries) override;
  menubar::Timer& start_timer(std::chrono::milliseconds period, std::function<void(menubar::Timer&)> tick) override;
  // The notification service knows a summary and a body only: the subtitle
  // and the message go into the body, on two lines in that order.
  void notify(std::string_view title, std::string_view subtitle, std::string_view message) override;
  int run() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace lofthaven::platform
