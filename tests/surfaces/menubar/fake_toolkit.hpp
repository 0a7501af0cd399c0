#pragma once
// An in-memory menu-bar toolkit: records what the application asks for and
// lets a test play the UI thread (fire timers, pick items). Notifications
// can be made to fail. The call log may be read from any thread; everything
// else belongs to the test's thread.

#include <algorithm>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "surfaces/menubar/toolkit.hpp"

namespace lofthaven::testing {

class FakeToolkit final : public menubar::MenuBarToolkit {
 public:
  struct Item final : menubar::CheckItem {
    Item(std::string_view t, std::function<void()> a, std::optional<bool> c = std::nullopt)
        : text{t}, action{std::move(a)}, checked{c} {}
    void set_text(std::string_view t) override { text = t; }
    void set_checked(bool c) override { checked = c; }
    std::string text;
    std::function<void()> action;
    std::optional<bool> checked;  // nullopt: an item without a check mark
  };

  struct FakeTimer final : menubar::Timer {
    FakeTimer(std::chrono::milliseconds p, std::function<void(menubar::Timer&)> t) : period{p}, tick{std::move(t)} {}
    void stop() override { stopped = true; }
    std::chrono::milliseconds period;
    std::function<void(menubar::Timer&)> tick;
    bool stopped = false;
  };

  struct Note {
    std::string title, subtitle, message;
  };

  void create_app(std::string_view n, std::string_view t, std::string_view quit) override {
    log("create_app");
    name = n;
    title = t;
    quit_label = quit;
  }
  void set_title(std::string_view t) override { title = t; }
  menubar::MenuItem& make_item(std::string_view text, std::function<void()> action) override {
    log("make_item");
    return items.emplace_back(text, std::move(action));
  }
  menubar::CheckItem& make_check_item(std::string_view text, bool checked, std::function<void()> action) override {
    log("make_check_item");
    return items.emplace_back(text, std::move(action), checked);
  }
  void set_menu(const std::vector<menubar::MenuEntry>& entries) override {
    log("set_menu");
    menu = entries;
  }
  menubar::Timer& start_timer(std::chrono::milliseconds period, std::function<void(menubar::Timer&)> tick) override {
    log("start_timer");
    return timers.emplace_back(period, std::move(tick));
  }
  void notify(std::string_view t, std::string_view s, std::string_view m) override {
    ++notify_attempts;
    if (fail_notify) {
      throw menubar::ToolkitError{"no notification service"};
    }
    notes.push_back({std::string{t}, std::string{s}, std::string{m}});
  }
  int run() override { return 0; }

  // One second of UI time: every running timer fires once, in start order.
  void advance_one_second() {
    for (auto& timer : timers) {
      if (!timer.stopped) {
        timer.tick(timer);
      }
    }
  }

  // The menu entry at `index` as an item (nullptr for a separator).
  [[nodiscard]] Item* entry(std::size_t index) const {
    const auto* item = std::get_if<menubar::MenuItem*>(&menu.at(index));
    return item != nullptr ? static_cast<Item*>(*item) : nullptr;
  }

  [[nodiscard]] std::vector<std::string> calls() const {
    const std::lock_guard lock{mutex_};
    return calls_;
  }

  std::string name, title, quit_label;
  std::vector<menubar::MenuEntry> menu;
  std::list<Item> items;
  std::list<FakeTimer> timers;
  std::vector<Note> notes;
  int notify_attempts = 0;
  bool fail_notify = false;

 private:
  void log(std::string call) {
    const std::lock_guard lock{mutex_};
    calls_.push_back(std::move(call));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace lofthaven::testing
