#include "surfaces/menubar/bridge_app.hpp"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "engine/bridge.hpp"
#include "engine/display_text.hpp"
#include "engine/screen.hpp"
#include "engine/settings.hpp"
#include "surfaces/status/page_address.hpp"

namespace lofthaven {

// Adjacent literals are joined at compile time, so LOFTHAVEN_CONNECT_HOST must expand to a quoted
// string.
const std::string_view CONNECT_URL = "https://" LOFTHAVEN_CONNECT_HOST "/connect";

namespace {

using namespace std::string_view_literals;

// "⛳︎" is the flag in text style: U+26F3 followed by U+FE0E.
constexpr auto APP_NAME = "Lofthaven"sv;
constexpr auto TITLE_START = "\u26F3\uFE0E"sv;
constexpr auto TITLE_READY = "\u26F3\uFE0E \u2713"sv;
constexpr auto TITLE_WAITING = "\u26F3\uFE0E \u2026"sv;
constexpr auto QUIT_LABEL = "Quit"sv;
constexpr auto STARTING_TEXT = "Starting\u2026"sv;
constexpr auto OPEN_STATUS_LABEL = "Open status page"sv;
constexpr auto SHOW_SHOTS_LABEL = "Show shots"sv;

constexpr auto NOTE_TITLE = "Lofthaven Bridge is running"sv;
constexpr auto NOTE_SUBTITLE = "Look for the \u26F3\uFE0E icon in your menu bar."sv;
constexpr auto NOTE_MESSAGE = "Open Sim Mode \u2192 Bluetooth on your iPhone to connect."sv;
constexpr auto NOTE_LOGIN_FAILED = "Lofthaven Bridge"sv;

// Beside an engine another program runs.
constexpr auto BESIDE_TEXT = "Another Lofthaven Bridge runs the link; this one takes over if it stops"sv;
constexpr auto OTHER_UNREAD_TEXT = "Lofthaven Bridge is already running on this computer"sv;
constexpr auto NOTE_BESIDE_TITLE = "Lofthaven Bridge is already running"sv;
constexpr auto NOTE_BESIDE_SUBTITLE = "This one shows its status and takes over if it stops."sv;

constexpr std::chrono::milliseconds POLL_PERIOD{1000};

// A rejection's message is cut to this many characters: the line must fit a menu.
constexpr std::size_t REASON_LENGTH = 60;

// `text` on one line and at most REASON_LENGTH characters, ended with "…"
// when cut.
std::string short_reason(std::string_view text) { return one_line(text, REASON_LENGTH); }

}  // namespace

std::string last_shot_text(const ShotRecord& shot) {
  const std::string& sim = shot.sim;
  switch (shot.result.outcome) {
    case ShotOutcome::accepted:
      return "Last shot: accepted by " + sim;
    case ShotOutcome::rejected: {
      std::string text = "Last shot: rejected by " + sim;
      // The message wins over the code, and an empty message counts as none: code 7 with message
      // "" ends the line in "(code 7)". With neither, the line stops after the simulator's name.
      if (shot.result.message && !shot.result.message->empty()) {
        text += " \u2014 " + short_reason(*shot.result.message);
      } else if (shot.result.code) {
        text += " (code " + std::to_string(*shot.result.code) + ")";
      }
      return text;
    }
    case ShotOutcome::no_reply:
      return "Last shot: no reply from " + sim + " \u2014 is a round in play?";
    case ShotOutcome::sent:
      break;
  }
  return "Last shot: sent to " + sim + ", waiting for its reply";
}

struct BridgeApp::OtherStatus {
  std::mutex mutex;
  std::condition_variable wake;
  std::optional<StatusSnapshot> last;  // nullopt until read, and when the last read failed
  bool stop = false;

  // The reading thread's body: reads every `period` until stopped.
  static void read_until_stopped(const std::shared_ptr<OtherStatus>& self,
                                 const std::function<std::optional<StatusSnapshot>()>& read,
                                 std::chrono::milliseconds period) noexcept {
    std::unique_lock lock{self->mutex};
    while (!self->stop) {
      lock.unlock();
      std::optional<StatusSnapshot> read_now;
      try {
        read_now = read();
      } catch (...) {
        // Unread, as when nothing answers.
      }
      lock.lock();
      self->last = std::move(read_now);
      self->wake.wait_for(lock, period, [&] { return self->stop; });
    }
  }
};

BridgeApp::BridgeApp(menubar::MenuBarToolkit& toolkit, EngineBody engine, menubar::OpenUrl open_url,
                     const StatusRecord& status, LoginItemControl login, EngineTurnControl turn)
    : toolkit_{toolkit},
      engine_{std::move(engine)},
      open_url_{std::move(open_url)},
      status_{status},
      waiting_text_{"Waiting for " + simulator_names(product_simulators(), " / ")},
      login_{std::move(login)},
      turn_{std::move(turn)} {
  toolkit_.create_app(APP_NAME, TITLE_START, QUIT_LABEL);

  status_item_ = &toolkit_.make_item(STARTING_TEXT, {});
  open_item_ = &toolkit_.make_item(OPEN_STATUS_LABEL, [this] { open_status(); });
  shots_item_ = &toolkit_.make_item(SHOW_SHOTS_LABEL, [this] { show_shots(); });
  if (login_.enabled && login_.set) {
    login_item_ = &toolkit_.make_check_item(login_.label, login_enabled(), [this] { toggle_login(); });
  }
  const bool mine = !turn_.my_turn || turn_.my_turn();
  if (!mine) {
    beside_item_ = &toolkit_.make_item(BESIDE_TEXT, {});
  }
  show_menu();

  if (mine) {
    start_engine();
  } else {
    // Detached like the engine thread; it stops reading once told, and the
    // state it writes is shared with it.
    other_ = std::make_shared<OtherStatus>();
    std::thread{[other = other_, read = turn_.read_other, period = turn_.read_period] {
      if (read) {
        OtherStatus::read_until_stopped(other, read, period);
      }
    }}.detach();
  }

  toolkit_.start_timer(POLL_PERIOD, [this](menubar::Timer& /*timer*/) { tick(); });
  toolkit_.start_timer(POLL_PERIOD, [this](menubar::Timer& timer) { announce(timer); });
}

BridgeApp::~BridgeApp() { stop_reading(); }

int BridgeApp::run() { return toolkit_.run(); }

void BridgeApp::stop_reading() noexcept {
  if (!other_) {
    return;
  }
  {
    const std::lock_guard lock{other_->mutex};
    other_->stop = true;
  }
  other_->wake.notify_all();
  other_.reset();
}

void BridgeApp::start_engine() {
  // Detached: the engine thread never holds the process open, and Quit ends
  // the process without waiting for it.
  std::thread{[engine = std::move(engine_)] { run_bridge(engine); }}.detach();
}

// An exception leaving a thread's function would call std::terminate and take the menu down too,
// so everything is caught here.
void BridgeApp::run_bridge(const EngineBody& engine) noexcept {
  try {
    if (engine) {
      engine();
    }
  } catch (...) {
    // The thread ends silently; the menu keeps its last status.
  }
}

void BridgeApp::show_menu() {
  std::vector<menubar::MenuEntry> entries{status_item_};
  if (beside_item_ != nullptr) {
    entries.emplace_back(beside_item_);
  }
  if (last_shot_item_ != nullptr) {
    entries.emplace_back(last_shot_item_);
  }
  entries.emplace_back(menubar::Separator{});
  entries.emplace_back(open_item_);
  entries.emplace_back(shots_item_);
  if (login_item_ != nullptr) {
    entries.emplace_back(login_item_);
  }
  toolkit_.set_menu(entries);
}

bool BridgeApp::login_enabled() const noexcept {
  try {
    return login_.enabled();
  } catch (...) {
    return false;
  }
}

void BridgeApp::toggle_login() {
  // An entry that cannot be read counts as off, so the click then tries to switch it on.
  const bool wanted = !login_enabled();
  try {
    login_.set(wanted);
  } catch (const std::exception& e) {
    // A throw from notify() would otherwise skip the check mark update below.
    try {
      toolkit_.notify(
          NOTE_LOGIN_FAILED,
          std::string{wanted ? "Could not switch on \u201C" : "Could not switch off \u201C"} + login_.label + "\u201D",
          e.what());
    } catch (...) {
      // Without a notification service the check mark alone tells.
    }
  }
  // Read back rather than set to wanted: if switching on failed and the entry is still absent, the
  // mark shows off.
  login_item_->set_checked(login_enabled());
}

void BridgeApp::tick() {
  if (other_ && turn_.my_turn()) {
    // The other engine has ended: this app runs its own from now on.
    stop_reading();
    beside_item_ = nullptr;
    show_menu();
    start_engine();
  }
  if (other_) {
    tick_beside();
    return;
  }
  if (const auto shots = status_.shots_newest_first(); !shots.empty()) {
    const std::string text = last_shot_text(shots.front());
    if (last_shot_item_ == nullptr) {
      last_shot_item_ = &toolkit_.make_item(text, {});
      show_menu();
    } else {
      last_shot_item_->set_text(text);
    }
  }
  show_status(status_.snapshot());
}

void BridgeApp::tick_beside() {
  std::optional<StatusSnapshot> s;
  {
    const std::lock_guard lock{other_->mutex};
    s = other_->last;
  }
  if (s) {
    show_status(*s);
  } else {
    toolkit_.set_title(TITLE_WAITING);
    status_item_->set_text(OTHER_UNREAD_TEXT);
  }
}

void BridgeApp::show_status(const StatusSnapshot& s) {
  if (s.ready) {
    toolkit_.set_title(TITLE_READY);
    status_item_->set_text("Connected \u2014 " + s.sim.value_or("simulator"));
  } else if (phase_of(s) == Phase::waiting_for_simulator) {
    toolkit_.set_title(TITLE_WAITING);
    status_item_->set_text(waiting_text_);
  } else {
    toolkit_.set_title(TITLE_WAITING);
    status_item_->set_text(s.sim.value_or("Sim") + " ready \u2014 open Sim Mode on iPhone");
  }
}

void BridgeApp::announce(menubar::Timer& timer) {
  if (announced_) {
    return;
  }
  announced_ = true;
  timer.stop();
  try {
    if (other_) {
      toolkit_.notify(NOTE_BESIDE_TITLE, NOTE_BESIDE_SUBTITLE, NOTE_MESSAGE);
    } else {
      toolkit_.notify(NOTE_TITLE, NOTE_SUBTITLE, NOTE_MESSAGE);
    }
  } catch (...) {
    // A missing notification service must not stop the application.
  }
}

void BridgeApp::open_status() { open(std::string{CONNECT_URL}); }

// The engine this application runs serves its endpoint on the default port.
void BridgeApp::show_shots() { open(page_address(Settings{}.status_http_port)); }

// Without an opener the click does nothing, and an opener's exception stops here instead of
// reaching the toolkit's click handling.
void BridgeApp::open(const std::string& url) {
  try {
    if (open_url_) {
      open_url_(url);
    }
  } catch (...) {
    // No browser: nothing to do but stay up.
  }
}

}  // namespace lofthaven
