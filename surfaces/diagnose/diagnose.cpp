// `bridge --diagnose`: each step timed and reported on one line.
#include "surfaces/diagnose/diagnose.hpp"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iostream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "engine/display_text.hpp"
#include "engine/failure_text.hpp"
#include "engine/one_shot.hpp"
#include "engine/phone_link.hpp"
#include "surfaces/status/page_address.hpp"

namespace lofthaven::startup {

namespace asio = boost::asio;

namespace {

using Clock = std::chrono::steady_clock;

std::string seconds_text(Clock::duration taken) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(taken).count();
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(ms) / 1000.0);
  return text;
}

// One step: started when made, reported once with ✅ or ❌ and its time.
class Step {
 public:
  Step(std::ostream& out, std::string name) : out_{out}, name_{std::move(name)}, started_{Clock::now()} {}

  void pass(const std::string& detail = {}) { report("✅", detail); }
  void fail(const std::string& detail) { report("❌", detail); }

 private:
  void report(const char* mark, const std::string& detail) {
    out_ << mark << " " << name_ << " (" << seconds_text(Clock::now() - started_) << ")";
    if (!detail.empty()) {
      out_ << ": " << detail;
    }
    out_ << "\n" << std::flush;
  }

  std::ostream& out_;
  std::string name_;
  Clock::time_point started_;
};

// The longest name listed, in characters: any device in range chooses it.
constexpr std::size_t NAME_LENGTH = 40;

// A device heard in the scan, as one indented line: address (or the
// system's identifier), address type, name, signal strength (unknown where
// the system gives none, as when the controller reports none).
std::string device_line(const BleDevice& device, const BleAdvertisement& adv) {
  // Appended piece by piece: GCC 12 warns falsely about "text" + std::string.
  std::string line = "   ";
  line += device.address.value_or(device.id);
  if (device.address_type) {
    line.append(" (").append(*device.address_type).append(")");
  }
  if (const auto& name = adv.local_name ? adv.local_name : device.name) {
    line.append(" \"").append(one_line(*name, NAME_LENGTH)).append("\"");
  } else {
    line += " (no name)";
  }
  if (adv.rssi) {
    line.append(" ").append(std::to_string(*adv.rssi)).append(" dBm");
  } else {
    line += " (signal unknown)";
  }
  return line;
}

// What a notification hands over to the executor: the first shot.
struct ShotWait {
  explicit ShotWait(const asio::any_io_executor& executor) : arrived{executor} {}
  OneShotEvent arrived;
  std::optional<Bytes> shot;
};

// The steps, each reported on one line as it ends. Each returns what the
// next needs, or nothing once its failure has been reported.
class Diagnosis {
 public:
  Diagnosis(std::ostream& out, BleCentral& central, DiagnoseLimits limits)
      : out_{out}, central_{central}, limits_{limits} {}

  asio::awaitable<bool> check_adapter() {
    Step step{out_, "Bluetooth adapter"};
    const auto known = co_await central_.check_adapter();
    if (!known) {
      step.fail(known.error().text);
      co_return false;
    }
    step.pass(*known ? "present and powered" : "this system tells only when scanning");
    co_return true;
  }

  asio::awaitable<std::optional<BleDevice>> find_phone() {
    out_ << "   Scanning for up to " << seconds_text(limits_.scan_limit) << "; the first phone found is used\n"
         << std::flush;
    Step step{out_, "Scan"};
    std::set<std::string> listed;
    // Every device of ours that the scan hears is listed; the first is taken.
    auto accept = [&](const BleDevice& device, const BleAdvertisement& adv) {
      if (!matches_lofthaven(device, adv)) {
        return false;
      }
      if (listed.insert(device.id).second) {
        out_ << device_line(device, adv) << "\n" << std::flush;
      }
      return true;
    };
    std::vector<std::string> filter;
    filter.emplace_back(SERVICE_UUID);
    const auto phone = co_await central_.scan(std::move(filter), accept, limits_.scan_limit);
    if (!phone) {
      step.fail(phone.error().text);
      co_return std::nullopt;
    }
    if (!*phone) {
      step.fail("no device advertised the Lofthaven service");
      co_return std::nullopt;
    }
    std::string found = "found ";
    step.pass(found.append((*phone)->address.value_or((*phone)->id)));
    co_return *phone;
  }

  asio::awaitable<std::unique_ptr<BleConnection>> connect(const BleDevice& phone) {
    Step step{out_, "Connect, services and characteristics"};
    auto connection = co_await central_.connect(phone);
    if (!connection) {
      step.fail(connection.error().text);
      co_return nullptr;
    }
    step.pass();
    co_return std::move(*connection);
  }

  asio::awaitable<bool> subscribe(BleConnection& connection, const std::shared_ptr<ShotWait>& wait) {
    Step step{out_, "Subscribe to shots"};
    auto executor = co_await asio::this_coro::executor;
    // A named handler: GCC 12 destroys a lambda temporary of a co_await
    // expression twice, releasing its captured pointer once too often.
    NotifyHandler on_value = [wait, executor](std::string_view, Bytes value) {
      // Possibly on a thread of the Bluetooth layer: hand it over.
      asio::post(executor, [wait, value = std::move(value)]() mutable {
        if (!wait->shot) {
          wait->shot = std::move(value);
          wait->arrived.fire();
        }
      });
    };
    const auto subscribed = co_await connection.subscribe(std::string{SHOT_UUID}, std::move(on_value));
    co_return report(step, subscribed);
  }

  asio::awaitable<bool> write_link_status(BleConnection& connection) {
    // No simulator is linked while diagnosing, and the phone is told so.
    const auto message = link_status_message(product_simulators().front().port, false);
    Step step{out_, "Link-status write"};
    const auto written = co_await connection.write_without_response(std::string{STATUS_UUID}, message);
    co_return report(step, written, message);
  }

  asio::awaitable<void> wait_for_shot(BleConnection& connection, ShotWait& wait) {
    out_ << "   Hit a shot now (waiting up to " << seconds_text(limits_.shot_wait) << ")\n" << std::flush;
    Step step{out_, "Shot"};
    const auto deadline = Clock::now() + limits_.shot_wait;
    bool dropped = false;
    while (!wait.shot && Clock::now() < deadline) {
      if (!connection.is_connected()) {
        dropped = true;
        break;
      }
      const bool arrived = co_await wait.arrived.wait_until(std::min(deadline, Clock::now() + limits_.link_check));
      static_cast<void>(arrived);  // the loop looks at the shot itself
    }
    if (wait.shot) {
      step.pass(std::to_string(wait.shot->size()) + " bytes received");
    } else if (dropped) {
      step.fail("the link dropped while waiting");
    } else {
      step.fail("none arrived (fine if no shot was hit)");
    }
  }

  void disconnect(BleConnection& connection) {
    Step step{out_, "Disconnect"};
    connection.disconnect();
    step.pass();
  }

  std::ostream& out() { return out_; }

 private:
  static bool report(Step& step, const BleResult<void>& result, const std::string& detail = {}) {
    if (!result) {
      step.fail(result.error().text);
      return false;
    }
    step.pass(detail);
    return true;
  }

  std::ostream& out_;
  BleCentral& central_;
  DiagnoseLimits limits_;
};

}  // namespace

asio::awaitable<int> diagnose(Services services, DiagnoseLimits limits) {
  Diagnosis steps{services.out != nullptr ? *services.out : std::cout, *services.central, limits};
  // Each result in a local: GCC 12 mishandles a co_await inside an if condition.
  const bool adapter = co_await steps.check_adapter();
  if (!adapter) {
    co_return 1;
  }
  const auto phone = co_await steps.find_phone();
  if (!phone) {
    co_return 1;
  }
  const auto connection = co_await steps.connect(*phone);
  if (!connection) {
    co_return 1;
  }
  const auto wait = std::make_shared<ShotWait>(co_await asio::this_coro::executor);
  const bool subscribed = co_await steps.subscribe(*connection, wait);
  const bool written = co_await steps.write_link_status(*connection);
  if (subscribed) {
    co_await steps.wait_for_shot(*connection, *wait);
  }
  steps.disconnect(*connection);
  steps.out() << "   While the bridge runs, its shots are at " << page_address() << "\n" << std::flush;
  co_return subscribed&& written ? 0 : 1;
}

int run_diagnose(Services services, DiagnoseLimits limits) {
  asio::io_context io;
  // Declared after the loop, so the central (and its bus) goes first.
  auto central = services.central;
  int status = 1;
  asio::co_spawn(io, diagnose(std::move(services), limits), [&](const std::exception_ptr& error, int result) {
    if (error) {
      std::cerr << "diagnosis failed: " << failure_text(error) << "\n" << std::flush;
    } else {
      status = result;
    }
    // A central's bus may keep the loop busy for good.
    io.stop();
  });
  io.run();
  return status;
}

}  // namespace lofthaven::startup
