// What the central hands back when Bluetooth fails as it is known to: a
// failure value with the golfer's words, never an exception. Runs against
// the stand-in runtime (tools/winrt_phone) with the fault that
// LOFTHAVEN_PHONE_FAULT names ("none" for the connection's own failures),
// each case of that fault in turn on one engine thread.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/central.hpp"
#include "tests/platform/winrt/expect.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using lofthaven::BleCentral;
using lofthaven::BleConnection;

constexpr char SERVICE[] = "12e61727-b41a-436e-a1a4-bf0a6c7ec7bc";
constexpr char SHOT[] = "12e61728-b41a-436e-a1a4-bf0a6c7ec7bc";
constexpr char STATUS[] = "12e61729-b41a-436e-a1a4-bf0a6c7ec7bc";  // written, never notifies
constexpr char ABSENT[] = "12e6172f-b41a-436e-a1a4-bf0a6c7ec7bc";  // a characteristic the app does not offer
constexpr char RADIO_OFF[] = "Bluetooth is turned off (turn it on in Settings > Bluetooth & devices)";
constexpr char NOT_CONNECTED[] = "the iPhone is not connected";

// A failure's words, or nullopt when the step succeeded.
using Outcome = std::optional<std::string>;

template <typename R>
Outcome outcome_of(const R& result) {
  return result ? std::nullopt : Outcome{result.error().text};
}

// Made outside the coroutines: GCC 12 cannot keep a temporary array in a
// coroutine's frame.
std::vector<std::string> service_filter() { return {SERVICE}; }
lofthaven::Bytes linked_status() { return lofthaven::Bytes(1, '\x01'); }

bool offers_service(const lofthaven::BleDevice& /*device*/, const lofthaven::BleAdvertisement& ad) {
  for (const auto& uuid : ad.service_uuids) {
    if (uuid == SERVICE) {
      return true;
    }
  }
  return false;
}

asio::awaitable<Outcome> scan_phone(BleCentral& central) {
  const auto found = co_await central.scan(service_filter(), offers_service, 20s);
  co_return outcome_of(found);
}

// The phone, found by a scan that must succeed.
asio::awaitable<lofthaven::BleDevice> phone(BleCentral& central) {
  const auto found = co_await central.scan(service_filter(), offers_service, 20s);
  const auto& device = found.value();
  if (!device) {
    throw std::runtime_error{"no phone found"};
  }
  co_return *device;
}

asio::awaitable<Outcome> connect_phone(BleCentral& central) {
  const auto device = co_await phone(central);
  const auto connection = co_await central.connect(device);
  co_return outcome_of(connection);
}

asio::awaitable<Outcome> connect_unknown(BleCentral& central) {
  const lofthaven::BleDevice unknown{"phone", std::nullopt};
  const auto connection = co_await central.connect(unknown);
  co_return outcome_of(connection);
}

using Use = std::function<asio::awaitable<Outcome>(BleConnection&)>;

// A connection to the phone, with `use` run on it once open (which must
// succeed), and, with `drop`, once it was let go.
asio::awaitable<Outcome> on_connection(BleCentral& central, bool drop, Use use) {
  const auto device = co_await phone(central);
  auto connection = co_await central.connect(device);
  auto& link = *connection.value();
  if (drop) {
    link.disconnect();
  }
  co_return co_await use(link);
}

asio::awaitable<Outcome> write_status(BleConnection& link) {
  const auto written = co_await link.write_without_response(STATUS, linked_status());
  co_return outcome_of(written);
}

asio::awaitable<Outcome> write_absent(BleConnection& link) {
  const auto written = co_await link.write_without_response(ABSENT, linked_status());
  co_return outcome_of(written);
}

asio::awaitable<Outcome> subscribe_shot(BleConnection& link) {
  const auto subscribed = co_await link.subscribe(SHOT, [](std::string_view, lofthaven::Bytes) {});
  co_return outcome_of(subscribed);
}

asio::awaitable<Outcome> subscribe_status(BleConnection& link) {
  const auto subscribed = co_await link.subscribe(STATUS, [](std::string_view, lofthaven::Bytes) {});
  co_return outcome_of(subscribed);
}

asio::awaitable<Outcome> subscribe_no_uuid(BleConnection& link) {
  const auto subscribed = co_await link.subscribe("status", [](std::string_view, lofthaven::Bytes) {});
  co_return outcome_of(subscribed);
}

struct Case {
  const char* fault;  // LOFTHAVEN_PHONE_FAULT
  const char* what;
  std::function<asio::awaitable<Outcome>(BleCentral&)> run;
  Outcome expected;  // nullopt: succeeds
};

std::vector<Case> cases() {
  auto connected = [](Use use) { return [use](BleCentral& c) { return on_connection(c, false, use); }; };
  auto dropped = [](Use use) { return [use](BleCentral& c) { return on_connection(c, true, use); }; };
  return {
      {"radio_off", "scan, radio switched off", scan_phone, RADIO_OFF},
      {"start_off", "scan, Start() refused", scan_phone, RADIO_OFF},
      {"silent_stop", "scan, watcher stopped silently", scan_phone, RADIO_OFF},
      {"stop_success", "scan, watcher stopped without an error", scan_phone, RADIO_OFF},
      {"denied", "scan, access denied", scan_phone,
       "Windows denied the bridge access to Bluetooth (allow it in Settings > Privacy & security)"},
      {"no_radio", "scan, no radio", scan_phone, "no Bluetooth radio found (plug in a Bluetooth adapter)"},
      {"gatt_fail", "connect, GATT lookup refused", connect_phone,
       "could not connect to the iPhone (the iPhone app refused the request)"},
      {"refuse", "connect, never reachable", connect_phone, "could not connect to the iPhone (it did not answer)"},
      {"none", "scan", scan_phone, std::nullopt},
      {"none", "connect", connect_phone, std::nullopt},
      {"none", "connect to an unknown device", connect_unknown,
       "could not connect to the iPhone (unknown device phone)"},
      {"none", "write", connected(write_status), std::nullopt},
      {"none", "subscribe", connected(subscribe_shot), std::nullopt},
      {"none", "subscribe to a characteristic that cannot notify", connected(subscribe_status),
       "could not subscribe to the iPhone app (the iPhone app refused the request)"},
      {"none", "write to a characteristic not offered", connected(write_absent),
       std::string{"the iPhone app does not offer characteristic "} + ABSENT},
      {"none", "subscribe to no UUID", connected(subscribe_no_uuid), "not a characteristic UUID: status"},
      {"none", "write once let go", dropped(write_status), NOT_CONNECTED},
      {"none", "subscribe once let go", dropped(subscribe_shot), NOT_CONNECTED},
  };
}

using lofthaven::test::expect;

std::string shown(const Outcome& outcome) { return outcome ? "\"" + *outcome + "\"" : "success"; }

// Runs `c` on its own engine thread and central: what it hands back must be
// what is expected, and nothing may be thrown.
void check(const Case& c) {
  asio::io_context io;
  const auto central = lofthaven::platform::make_central();
  asio::co_spawn(io, c.run(*central), [&](const std::exception_ptr& thrown, const Outcome& got) {
    if (thrown) {
      try {
        std::rethrow_exception(thrown);
      } catch (const std::exception& e) {
        expect(false, std::string{c.what} + ": threw " + e.what());
      }
      return;
    }
    expect(got == c.expected, std::string{c.what} + ": " + shown(got) + ", not " + shown(c.expected));
  });
  io.run();
}

}  // namespace

int main() {
  const char* set = std::getenv("LOFTHAVEN_PHONE_FAULT");
  const std::string fault = set != nullptr ? set : "none";
  int run = 0;
  for (const auto& c : cases()) {
    if (c.fault == fault) {
      check(c);
      ++run;
    }
  }
  expect(run > 0, "no cases for the fault " + fault);
  return lofthaven::test::verdict("every failure came back as a value, in the golfer's words");
}
