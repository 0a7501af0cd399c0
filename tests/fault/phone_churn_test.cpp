// Phone churn through the BlueZ double on a private bus, with the real BlueZ
// central: a hundred connections that each relay a shot and then drop, and
// the Bluetooth service leaving the bus mid-connection and coming back. The
// flags, the published record and the screen must agree all along, the
// scan-error line must show while the service is gone, scanning must resume,
// and nothing may leak.
#include <algorithm>
#include <sstream>

#include <gtest/gtest.h>

#include "platform/central.hpp"
#include "tests/fault/fault_support.hpp"
#include "tests/support/fast_settings.hpp"
#include "tests/support/private_bus.hpp"
#include "tools/bluez_double/bluez_double.hpp"

namespace lofthaven::fault {
namespace {

using bluez_double::BluezDouble;

// The BlueZ double on a thread of its own, as bluetoothd is a process of its own.
class DoubleThread {
 public:
  explicit DoubleThread(std::string bus) : bus_{std::move(bus)}, work_{io_.get_executor()} {
    thread_ = std::thread{[this] { io_.run(); }};
    start();
  }
  DoubleThread(const DoubleThread&) = delete;
  DoubleThread& operator=(const DoubleThread&) = delete;
  ~DoubleThread() {
    call([this] {
      bluez_.reset();
      return 0;
    });
    work_.reset();
    io_.stop();
    thread_.join();
  }

  template <typename F>
  auto call(F f) -> decltype(f()) {
    return test::run_on(io_, std::move(f));
  }

  // The service (re)appears on the bus with the one phone.
  void start() {
    phone = call([this] {
      bluez_.emplace(io_.get_executor(), bus_);
      return bluez_->add_device({"F0:0D:00:00:00:01", "", {std::string{SERVICE_UUID}}});
    });
  }
  // The service leaves the bus (bluetoothd stopped).
  void vanish() {
    call([this] {
      bluez_->vanish();
      bluez_.reset();
      return 0;
    });
  }
  BluezDouble& bluez() { return *bluez_; }  // double thread only, through call()

  std::string phone;

 private:
  std::string bus_;
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::optional<BluezDouble> bluez_;
  std::thread thread_;
};

// One redraw of the screen, as the three status lines and the guidance line show it.
struct Screen {
  bool sim_ok, phone_ok, ready_ok;
  std::string phone_value, ready_value, guidance;
};

std::vector<Screen> screens(const std::string& text) {
  std::vector<Screen> all;
  const auto line_after = [&](std::size_t from, std::string_view label) {
    const auto at = text.find(label, from);
    const auto end = text.find('\n', at);
    return at == std::string::npos ? std::string{} : text.substr(at - 6, end - at + 6);
  };
  for (auto at = text.find("  Lofthaven Bridge  |"); at != std::string::npos;
       at = text.find("  Lofthaven Bridge  |", at + 1)) {
    Screen s{};
    const auto sim = line_after(at, "Simulator");
    const auto phone = line_after(at, "iPhone (BLE)");
    const auto ready = line_after(at, "Bridge ready");
    s.sim_ok = sim.find("✅") != std::string::npos;
    s.phone_ok = phone.find("✅") != std::string::npos;
    s.ready_ok = ready.find("✅") != std::string::npos;
    s.phone_value = phone.substr(phone.rfind(' ') + 1);
    s.ready_value = ready.substr(ready.rfind(' ') + 1);
    // The guidance line: the first after the status lines that is neither
    // empty nor the shots line.
    std::istringstream rest{text.substr(text.find('\n', text.find("Bridge ready", at)) + 1)};
    for (std::string line; std::getline(rest, line);) {
      if (!line.empty() && line.find("Shots relayed") == std::string::npos) {
        s.guidance = line;
        break;
      }
    }
    all.push_back(s);
  }
  return all;
}

// Every redraw agrees with itself: icons with values, ready only with a
// phone, and the guidance line the flags call for.
void expect_consistent(const std::vector<Screen>& all) {
  for (std::size_t i = 0; i < all.size(); ++i) {
    const auto& s = all[i];
    SCOPED_TRACE("redraw " + std::to_string(i));
    EXPECT_EQ(s.phone_value, s.phone_ok ? "connected" : "searching…");
    EXPECT_EQ(s.ready_value, s.ready_ok ? "yes" : "no");
    EXPECT_TRUE(!s.ready_ok || s.phone_ok);
    if (s.ready_ok && s.sim_ok) {
      EXPECT_EQ(s.guidance, "  Swing away! Forwarding every shot to OpenGolfSim.");
    } else if (!s.sim_ok) {
      EXPECT_EQ(s.guidance, "  Waiting for GSPro or OpenGolfSim on this computer…");
    } else {
      EXPECT_EQ(s.guidance, "  Open Lofthaven → Sim Mode → Bluetooth on your iPhone.");
    }
  }
}

TEST(PhoneChurn, HundredConnectionsAndTheServiceLeavingAndReturning) {
  test::PrivateBus bus;
  DoubleThread bluez{bus.address()};
  auto listener = listen_on(0);
  std::ostringstream screen;
  // OpenGolfSim: shots only, no keepalives to sort out.
  EngineThread engine{test::fast_settings(unused_port(), port_of(listener)), platform::make_central(), &screen};
  auto sim = accept_within(listener, 10s);
  ASSERT_TRUE(sim);

  const auto state = [&] { return engine.status.snapshot(); };
  const auto all_screens = [&] { return screens(engine.call([&] { return screen.str(); })); };
  const auto last_screen = [&] {
    auto all = all_screens();
    return all.empty() ? Screen{} : all.back();
  };
  const auto ready = [&] { return state().ready && state().ble_connected; };
  const auto searching = [&] { return !state().ready && !state().ble_connected; };

  constexpr int cycles = 100;
  constexpr int warm_up = 10;
  std::size_t descriptors_after_warm_up = 0;
  std::size_t resident_after_warm_up = 0;
  std::string received;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    SCOPED_TRACE("cycle " + std::to_string(cycle));
    ASSERT_TRUE(wait_until(ready, 10s)) << "the phone was not linked again";
    const auto shown = last_screen();
    EXPECT_TRUE(shown.phone_ok && shown.ready_ok);

    // One shot per connection, relayed to the simulator.
    const Bytes shot = "shot " + std::to_string(cycle) + "\n";
    ASSERT_TRUE(bluez.call([&] { return bluez.bluez().notify(bluez.phone, shot); }));
    while (received.find(shot) == std::string::npos) {
      auto more = read_within(sim, 5s);
      ASSERT_TRUE(more && !more->empty()) << "shot not relayed";
      received += *more;
    }

    // The search after a drop can be brief (the double answers the next
    // scan at once), so look for it in the redraws since, not in the state now.
    const auto drawn_before = all_screens().size();
    bluez.call([&] {
      bluez.bluez().drop_link(bluez.phone);
      return 0;
    });
    ASSERT_TRUE(wait_until(
        [&] {
          const auto all = all_screens();
          return std::any_of(all.begin() + static_cast<std::ptrdiff_t>(std::min(drawn_before, all.size())), all.end(),
                             [](const Screen& s) { return !s.phone_ok && !s.ready_ok; });
        },
        5s))
        << "the dropped phone still shows";
    if (cycle + 1 == warm_up) {
      descriptors_after_warm_up = open_descriptors();
      resident_after_warm_up = resident_kib();
    }
  }
  EXPECT_TRUE(wait_until([&] { return engine.shot_count() == cycles; }));
  EXPECT_GE(bluez.call([&] { return bluez.bluez().connect_calls(bluez.phone); }), cycles);

  // The service leaves mid-connection: the pass ends, scans fail with the
  // error line, and once the service is back the phone is found again.
  ASSERT_TRUE(wait_until(ready, 10s));
  const auto errors_before = engine.call([&] { return screen.str(); }).size();
  bluez.vanish();
  ASSERT_TRUE(wait_until(searching, 5s));
  ASSERT_TRUE(wait_until(
      [&] {
        return engine.call([&] { return screen.str(); }).find("  BLE scan error: ", errors_before) != std::string::npos;
      },
      5s))
      << "no scan-error line while the service was gone";
  bluez.start();
  ASSERT_TRUE(wait_until(ready, 10s)) << "scanning did not resume";
  const Bytes last_shot = "after the service returned\n";
  ASSERT_TRUE(bluez.call([&] { return bluez.bluez().notify(bluez.phone, last_shot); }));
  while (received.find(last_shot) == std::string::npos) {
    auto more = read_within(sim, 5s);
    ASSERT_TRUE(more && !more->empty()) << "shot after the service returned not relayed";
    received += *more;
  }

  expect_consistent(screens(engine.call([&] { return screen.str(); })));
  EXPECT_LE(open_descriptors(), descriptors_after_warm_up + 2) << "descriptors leaked";
  if (MEMORY_FIGURES_MEANINGFUL) {
    EXPECT_LT(resident_kib(), resident_after_warm_up + 4096) << "resident memory grew";
  }
}

}  // namespace
}  // namespace lofthaven::fault
