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
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/display_text.hpp"
#include "engine/failure_text.hpp"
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
  explicit ShotWait(const asio::any_io_executor& executor) : timer{executor} {}
  asio::steady_timer timer;
  std::optional<Bytes> shot;
};

}  // namespace

asio::awaitable<int> diagnose(Services services, DiagnoseLimits limits) {
  std::ostream& out = services.out != nullptr ? *services.out : std::cout;
  auto& central = *services.central;

  {
    Step step{out, "Bluetooth adapter"};
    std::exception_ptr error;
    bool known = false;
    try {
      known = co_await central.check_adapter();
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      step.fail(failure_text(error));
      co_return 1;
    }
    step.pass(known ? "present and powered" : "this system tells only when scanning");
  }

  std::optional<BleDevice> phone;
  {
    out << "   Scanning for up to " << seconds_text(limits.scan_limit) << "; the first phone found is used\n"
        << std::flush;
    Step step{out, "Scan"};
    std::set<std::string> listed;
    // Every device of ours that the scan hears is listed; the first is taken.
    auto accept = [&](const BleDevice& device, const BleAdvertisement& adv) {
      if (!matches_lofthaven(device, adv)) {
        return false;
      }
      if (listed.insert(device.id).second) {
        out << device_line(device, adv) << "\n" << std::flush;
      }
      return true;
    };
    std::vector<std::string> filter;
    filter.emplace_back(SERVICE_UUID);
    std::exception_ptr error;
    try {
      phone = co_await central.scan(std::move(filter), accept, limits.scan_limit);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      step.fail(failure_text(error));
      co_return 1;
    }
    if (!phone) {
      step.fail("no device advertised the Lofthaven service");
      co_return 1;
    }
    std::string found = "found ";
    step.pass(found.append(phone->address.value_or(phone->id)));
  }

  std::unique_ptr<BleConnection> connection;
  {
    Step step{out, "Connect, services and characteristics"};
    std::exception_ptr error;
    try {
      connection = co_await central.connect(*phone);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      step.fail(failure_text(error));
      co_return 1;
    }
    step.pass();
  }

  int status = 0;
  auto executor = co_await asio::this_coro::executor;
  auto wait = std::make_shared<ShotWait>(executor);
  bool subscribed = false;
  {
    Step step{out, "Subscribe to shots"};
    std::exception_ptr error;
    // A named handler: GCC 12 destroys a lambda temporary of a co_await
    // expression twice, releasing its captured pointer once too often.
    NotifyHandler on_value = [wait, executor](std::string_view, Bytes value) {
      // Possibly on a thread of the Bluetooth layer: hand it over.
      asio::post(executor, [wait, value = std::move(value)]() mutable {
        if (!wait->shot) {
          wait->shot = std::move(value);
          wait->timer.cancel();
        }
      });
    };
    try {
      co_await connection->subscribe(std::string{SHOT_UUID}, std::move(on_value));
      subscribed = true;
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      step.fail(failure_text(error));
      status = 1;
    } else {
      step.pass();
    }
  }

  {
    // No simulator is linked while diagnosing, and the phone is told so.
    const auto message = link_status_message(product_simulators().front().port, false);
    Step step{out, "Link-status write"};
    std::exception_ptr error;
    try {
      co_await connection->write_without_response(std::string{STATUS_UUID}, message);
    } catch (...) {
      error = std::current_exception();
    }
    if (error) {
      step.fail(failure_text(error));
      status = 1;
    } else {
      step.pass(message);
    }
  }

  if (subscribed) {
    out << "   Hit a shot now (waiting up to " << seconds_text(limits.shot_wait) << ")\n" << std::flush;
    Step step{out, "Shot"};
    const auto deadline = Clock::now() + limits.shot_wait;
    bool dropped = false;
    while (!wait->shot && Clock::now() < deadline) {
      if (!connection->is_connected()) {
        dropped = true;
        break;
      }
      wait->timer.expires_at(std::min(deadline, Clock::now() + limits.link_check));
      boost::system::error_code ignored;
      co_await wait->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    if (wait->shot) {
      step.pass(std::to_string(wait->shot->size()) + " bytes received");
    } else if (dropped) {
      step.fail("the link dropped while waiting");
    } else {
      step.fail("none arrived (fine if no shot was hit)");
    }
  }

  {
    Step step{out, "Disconnect"};
    connection->disconnect();
    step.pass();
  }
  out << "   While the bridge runs, its shots are at " << page_address() << "\n" << std::flush;
  co_return status;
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
