#include "surfaces/menubar/bridge_app.hpp"

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include "engine/bridge.hpp"
#include "engine/screen.hpp"

namespace lofthaven {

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

constexpr auto NOTE_TITLE = "Lofthaven Bridge is running"sv;
constexpr auto NOTE_SUBTITLE = "Look for the \u26F3\uFE0E icon in your menu bar."sv;
constexpr auto NOTE_MESSAGE = "Open Sim Mode \u2192 Bluetooth on your iPhone to connect."sv;

constexpr std::chrono::milliseconds POLL_PERIOD{1000};

}  // namespace

BridgeApp::BridgeApp(menubar::MenuBarToolkit& toolkit, EngineBody engine, menubar::OpenUrl open_url,
                     const StatusRecord& status)
    : toolkit_{toolkit},
      open_url_{std::move(open_url)},
      status_{status},
      waiting_text_{"Waiting for " + simulator_names(product_simulators(), " / ")} {
  toolkit_.create_app(APP_NAME, TITLE_START, QUIT_LABEL);

  status_item = &toolkit_.make_item(STARTING_TEXT, {});
  auto& open_item = toolkit_.make_item(OPEN_STATUS_LABEL, [this] { open_status(); });
  toolkit_.set_menu({status_item, menubar::Separator{}, &open_item});

  // Detached: the engine thread never holds the process open, and Quit ends
  // the process without waiting for it.
  std::thread{[engine = std::move(engine)] { _run_bridge(engine); }}.detach();

  toolkit_.start_timer(POLL_PERIOD, [this](menubar::Timer& /*timer*/) { _tick(); });
  // _announced starts false.
  toolkit_.start_timer(POLL_PERIOD, [this](menubar::Timer& timer) { _announce(timer); });
}

int BridgeApp::run() { return toolkit_.run(); }

void BridgeApp::_run_bridge(const EngineBody& engine) noexcept {
  try {
    if (engine) {
      engine();
    }
  } catch (...) {
    // The thread ends silently; the menu keeps its last status.
  }
}

void BridgeApp::_tick() {
  const StatusSnapshot s = status_.snapshot();
  if (s.ready) {
    toolkit_.set_title(TITLE_READY);
    status_item->set_text("Connected \u2014 " + s.sim.value_or("simulator"));
  } else if (phase_of(s) == Phase::waiting_for_simulator) {
    toolkit_.set_title(TITLE_WAITING);
    status_item->set_text(waiting_text_);
  } else {
    toolkit_.set_title(TITLE_WAITING);
    status_item->set_text(s.sim.value_or("Sim") + " ready \u2014 open Sim Mode on iPhone");
  }
}

void BridgeApp::_announce(menubar::Timer& timer) {
  if (_announced) {
    return;
  }
  _announced = true;
  timer.stop();
  try {
    toolkit_.notify(NOTE_TITLE, NOTE_SUBTITLE, NOTE_MESSAGE);
  } catch (...) {
    // A missing notification service must not stop the application.
  }
}

void BridgeApp::open_status() {
  try {
    if (open_url_) {
      open_url_(std::string{CONNECT_URL});
    }
  } catch (...) {
    // No browser: nothing to do but stay up.
  }
}

}  // namespace lofthaven
