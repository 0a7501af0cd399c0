#include "platform/tray/tray.hpp"

#include "platform/menubar_toolkit.hpp"

#include <list>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

namespace lofthaven::platform {
namespace {

constexpr const char* INDICATOR_ID = "lofthaven-bridge";
constexpr const char* ICON_NAME = "lofthaven-flag";

// The icon ships next to the program: <prefix>/bin/<program> and
// <prefix>/share/lofthaven/icons/lofthaven-flag.svg, in the build tree as
// after installation.
std::string icon_directory() {
  GError* error = nullptr;
  gchar* exe = g_file_read_link("/proc/self/exe", &error);
  if (exe == nullptr) {
    g_clear_error(&error);
    return {};
  }
  gchar* bin_dir = g_path_get_dirname(exe);
  gchar* prefix = g_path_get_dirname(bin_dir);
  std::string result = std::string{prefix} + "/share/lofthaven/icons";
  g_free(prefix);
  g_free(bin_dir);
  g_free(exe);
  return result;
}

std::string icon_file(const std::string& dir) {
  if (dir.empty()) {
    return {};
  }
  std::string path = dir + "/" + ICON_NAME + ".svg";
  return g_file_test(path.c_str(), G_FILE_TEST_IS_REGULAR) != FALSE ? path : std::string{};
}

// Owns one GLib reference; foreign objects never escape this file.
template <typename T>
struct GObjectRef {
  T* ptr = nullptr;
  GObjectRef() = default;
  explicit GObjectRef(T* p) : ptr{p} {}
  GObjectRef(const GObjectRef&) = delete;
  GObjectRef& operator=(const GObjectRef&) = delete;
  ~GObjectRef() { reset(); }
  void reset(T* p = nullptr) {
    if (ptr != nullptr) {
      g_object_unref(ptr);
    }
    ptr = p;
  }
};

class TrayItem final : public menubar::CheckItem {
 public:
  // `checked` holds a value for an item with a check mark.
  TrayItem(std::string_view text, std::function<void()> action, bool with_widget, std::optional<bool> checked)
      : text_{text}, action_{std::move(action)}, checked_{checked} {
    if (!with_widget) {
      return;
    }
    if (checked_) {
      widget_.reset(GTK_WIDGET(g_object_ref_sink(gtk_check_menu_item_new_with_label(text_.c_str()))));
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget_.ptr), *checked_ ? TRUE : FALSE);
    } else {
      widget_.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_item_new_with_label(text_.c_str()))));
    }
    if (action_) {
      g_signal_connect(widget_.ptr, "activate", G_CALLBACK(&TrayItem::on_activate), this);
    } else {
      gtk_widget_set_sensitive(widget_.ptr, FALSE);
    }
    gtk_widget_show(widget_.ptr);
  }

  void set_text(std::string_view text) override {
    // Unchanged texts cause no traffic to the tray host.
    if (text == text_) {
      return;
    }
    text_ = text;
    if (widget_.ptr != nullptr) {
      gtk_menu_item_set_label(GTK_MENU_ITEM(widget_.ptr), text_.c_str());
    }
  }

  void set_checked(bool checked) override {
    if (!checked_ || *checked_ == checked) {
      return;
    }
    checked_ = checked;
    show_checked();
  }

  [[nodiscard]] GtkWidget* widget() const { return widget_.ptr; }

 private:
  static void on_activate(GtkMenuItem* /*item*/, gpointer self) {
    auto* item = static_cast<TrayItem*>(self);
    // GTK has already flipped the mark; it stays what the application says.
    item->show_checked();
    item->action_();
  }

  void show_checked() {
    if (widget_.ptr == nullptr || !checked_) {
      return;
    }
    auto* check = GTK_CHECK_MENU_ITEM(widget_.ptr);
    if ((gtk_check_menu_item_get_active(check) != FALSE) != *checked_) {
      g_signal_handlers_block_by_func(widget_.ptr, reinterpret_cast<gpointer>(&TrayItem::on_activate), this);
      gtk_check_menu_item_set_active(check, *checked_ ? TRUE : FALSE);
      g_signal_handlers_unblock_by_func(widget_.ptr, reinterpret_cast<gpointer>(&TrayItem::on_activate), this);
    }
  }

  std::string text_;
  std::function<void()> action_;
  std::optional<bool> checked_;
  GObjectRef<GtkWidget> widget_;
};

class TrayTimer final : public menubar::Timer {
 public:
  // Millisecond timer on purpose: the whole-second variant coalesces
  // wake-ups and may drift by up to a second.
  TrayTimer(std::chrono::milliseconds period, std::function<void(menubar::Timer&)> tick)
      : tick_{std::move(tick)}, source_{g_timeout_add(static_cast<guint>(period.count()), &TrayTimer::on_fire, this)} {}
  ~TrayTimer() override { stop(); }
  TrayTimer(const TrayTimer&) = delete;
  TrayTimer& operator=(const TrayTimer&) = delete;

  void stop() override {
    if (source_ != 0) {
      g_source_remove(source_);
      source_ = 0;
    }
  }

 private:
  static gboolean on_fire(gpointer self) {
    auto* timer = static_cast<TrayTimer*>(self);
    timer->tick_(*timer);
    // A timer stopped from its own callback is already removed; GLib
    // tolerates the second removal this return asks for.
    return timer->source_ != 0 ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
  }

  std::function<void(menubar::Timer&)> tick_;
  guint source_ = 0;
};

}  // namespace

struct TrayToolkit::Impl {
  bool has_display = false;
  std::string icon_dir;
  std::string icon_path;
  std::string title;
  std::string quit_label;
  GObjectRef<AppIndicator> indicator;
  GObjectRef<GtkWidget> menu;
  GMainLoop* headless_loop = nullptr;
  std::list<TrayItem> items;  // stable addresses: signal handlers point at them
  std::list<TrayTimer> timers;

  static void on_quit(GtkMenuItem* /*item*/, gpointer /*self*/) { gtk_main_quit(); }
};

TrayToolkit::TrayToolkit(int& argc, char**& argv) : impl_{std::make_unique<Impl>()} {
  impl_->has_display = gtk_init_check(&argc, &argv) != FALSE;
  impl_->icon_dir = icon_directory();
  impl_->icon_path = icon_file(impl_->icon_dir);
}

TrayToolkit::~TrayToolkit() {
  impl_->timers.clear();
  impl_->indicator.reset();
  impl_->menu.reset();
  impl_->items.clear();
  if (impl_->headless_loop != nullptr) {
    g_main_loop_unref(impl_->headless_loop);
  }
  if (notify_is_initted() != FALSE) {
    notify_uninit();
  }
}

void TrayToolkit::create_app(std::string_view name, std::string_view title, std::string_view quit_label) {
  const std::string app_name{name};
  g_set_application_name(app_name.c_str());
  (void)notify_init(app_name.c_str());  // only records the name; no bus traffic yet
  impl_->quit_label = quit_label;
  if (!impl_->has_display) {
    impl_->title = title;
    return;
  }
  // The item registers with the tray host over D-Bus. Without a host,
  // AppIndicator falls back to a legacy tray icon, which may be shown nowhere.
  if (!impl_->icon_path.empty()) {
    impl_->indicator.reset(app_indicator_new_with_path(
        INDICATOR_ID, ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS, impl_->icon_dir.c_str()));
  } else {
    impl_->indicator.reset(app_indicator_new(INDICATOR_ID, ICON_NAME, APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  }
  app_indicator_set_title(impl_->indicator.ptr, app_name.c_str());
  set_title(title);
  // A menu is required before the item may be shown: start with the quit item alone.
  set_menu({});
  app_indicator_set_status(impl_->indicator.ptr, APP_INDICATOR_STATUS_ACTIVE);
}

void TrayToolkit::set_title(std::string_view title) {
  if (title == impl_->title) {
    return;
  }
  impl_->title = title;
  if (impl_->indicator.ptr != nullptr) {
    // The guide sizes the label's slot in the panel; the title itself will do.
    app_indicator_set_label(impl_->indicator.ptr, impl_->title.c_str(), impl_->title.c_str());
  }
}

menubar::MenuItem& TrayToolkit::make_item(std::string_view text, std::function<void()> action) {
  return impl_->items.emplace_back(text, std::move(action), impl_->has_display, std::nullopt);
}

menubar::CheckItem& TrayToolkit::make_check_item(std::string_view text, bool checked, std::function<void()> action) {
  return impl_->items.emplace_back(text, std::move(action), impl_->has_display, checked);
}

void TrayToolkit::set_menu(const std::vector<menubar::MenuEntry>& entries) {
  if (impl_->indicator.ptr == nullptr) {
    return;
  }
  GtkWidget* menu = gtk_menu_new();
  for (const auto& entry : entries) {
    GtkWidget* widget = nullptr;
    if (const auto* item = std::get_if<menubar::MenuItem*>(&entry)) {
      const auto* ours = dynamic_cast<TrayItem*>(*item);
      if (ours == nullptr) {
        continue;  // not made by this toolkit
      }
      widget = ours->widget();
    } else {
      widget = gtk_separator_menu_item_new();
      gtk_widget_show(widget);
    }
    // An item moves from an earlier menu to this one.
    if (GtkWidget* parent = gtk_widget_get_parent(widget)) {
      gtk_container_remove(GTK_CONTAINER(parent), widget);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
  }
  GtkWidget* quit = gtk_menu_item_new_with_label(impl_->quit_label.c_str());
  g_signal_connect(quit, "activate", G_CALLBACK(&Impl::on_quit), nullptr);
  gtk_widget_show(quit);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);

  impl_->menu.reset(GTK_WIDGET(g_object_ref_sink(menu)));
  app_indicator_set_menu(impl_->indicator.ptr, GTK_MENU(menu));
}

menubar::Timer& TrayToolkit::start_timer(std::chrono::milliseconds period, std::function<void(menubar::Timer&)> tick) {
  return impl_->timers.emplace_back(period, std::move(tick));
}

void TrayToolkit::notify(std::string_view title, std::string_view subtitle, std::string_view message) {
  const std::string summary{title};
  std::string body{subtitle};
  body += '\n';
  body += message;
  NotifyNotification* note = notify_notification_new(summary.c_str(), body.c_str(),
                                                     impl_->icon_path.empty() ? nullptr : impl_->icon_path.c_str());
  GError* error = nullptr;
  const bool shown = notify_notification_show(note, &error) != FALSE;
  g_object_unref(note);
  if (!shown) {
    std::string text = error != nullptr ? error->message : "the notification was not shown";
    g_clear_error(&error);
    throw menubar::ToolkitError{text};
  }
}

int TrayToolkit::run() {
  if (impl_->has_display) {
    gtk_main();
  } else {
    impl_->headless_loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(impl_->headless_loop);
  }
  return 0;
}

std::unique_ptr<menubar::MenuBarToolkit> make_menubar_toolkit(int argc, char** argv) {
  // GTK takes its own options out of these copies; it keeps no pointer to them.
  return std::make_unique<TrayToolkit>(argc, argv);
}

void open_in_browser(const std::string& url) {
  GAppLaunchContext* context = nullptr;
  if (GdkDisplay* display = gdk_display_get_default()) {
    context = G_APP_LAUNCH_CONTEXT(gdk_display_get_app_launch_context(display));
  }
  GError* error = nullptr;
  const bool launched = g_app_info_launch_default_for_uri(url.c_str(), context, &error) != FALSE;
  if (context != nullptr) {
    g_object_unref(context);
  }
  if (!launched) {
    std::string text = error != nullptr ? error->message : "no program opens this address";
    g_clear_error(&error);
    throw menubar::ToolkitError{text};
  }
}

}  // namespace lofthaven::platform
