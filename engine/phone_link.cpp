// The Bluetooth LE side of the relay: find the phone, relay its shots, tell
// it which simulator port is linked.
#include <algorithm>
#include <cctype>
#include <exception>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "engine/phone_link.hpp"

#include "engine/constants.hpp"
#include "engine/json.hpp"
#include "engine/pause.hpp"

namespace lofthaven {

namespace asio = boost::asio;

namespace {

std::string lower(std::string_view text) {
  std::string out{text};
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// A failure read with a single rethrow: whether it is the operation being
// cancelled, and its text (BleError's is written for the golfer). One
// rethrow, because on a cold cache each costs tens of microseconds, and
// scans fail every few seconds while Bluetooth is missing.
struct Failure {
  bool cancellation;
  std::string text;
};

Failure read_failure(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const boost::system::system_error& e) {
    return {e.code() == asio::error::operation_aborted, e.what()};
  } catch (const std::exception& e) {
    return {false, e.what()};
  } catch (...) {
    return {false, "unknown error"};
  }
}

}  // namespace

bool matches_lofthaven(const BleDevice& device, const BleAdvertisement& adv) {
  const auto wanted = lower(SERVICE_UUID);
  if (std::any_of(adv.service_uuids.begin(), adv.service_uuids.end(),
                  [&](const std::string& uuid) { return lower(uuid) == wanted; })) {
    return true;
  }
  std::string_view name;
  if (adv.local_name && !adv.local_name->empty()) {
    name = *adv.local_name;
  } else if (device.name && !device.name->empty()) {
    name = *device.name;
  }
  return name == "Lofthaven";
}

Bytes link_status_message(std::uint16_t port, bool linked) {
  JsonObject message;
  message.add("port", static_cast<std::int64_t>(port)).add("linked", linked);
  return message.str();
}

PhoneLink::PhoneLink(asio::any_io_executor executor, const Settings& settings, std::shared_ptr<BleCentral> central,
                     SimSide& sim, TaskGroup& tasks, std::function<void()> changed,
                     std::function<void(std::string_view)> notice)
    : executor_{std::move(executor)},
      settings_{&settings},
      central_{std::move(central)},
      sim_{&sim},
      tasks_{&tasks},
      changed_{std::move(changed)},
      notice_{std::move(notice)} {}

asio::awaitable<void> PhoneLink::tell_linked(std::uint16_t port) {
  if (state_.ble_client) {
    auto client = state_.ble_client;
    co_await send_status(*client, port, true);
  }
}

asio::awaitable<void> PhoneLink::send_status(BleConnection& client, std::uint16_t port, bool linked) {
  std::exception_ptr failure;
  try {
    co_await client.write_without_response(std::string{STATUS_UUID}, link_status_message(port, linked));
  } catch (...) {
    failure = std::current_exception();
  }
  // Failures are ignored; being cancelled is not a failure.
  if (failure && read_failure(failure).cancellation) {
    std::rethrow_exception(failure);
  }
}

void PhoneLink::on_shot(std::string_view /*characteristic_uuid*/, Bytes data) {
  // Posting keeps arrival order: the engine's loop runs handlers first in, first out.
  // Once run() has ended the group starts nothing, so a late shot goes nowhere.
  asio::post(executor_, [this, data = std::move(data)]() mutable { tasks_->spawn(relay(std::move(data))); });
}

asio::awaitable<void> PhoneLink::relay(Bytes data) {
  // A shot that went through changes the simulator side, which tells of it;
  // one that went nowhere is shown all the same.
  const bool forwarded = co_await sim_->forward_shot(std::move(data));
  if (!forwarded) {
    changed_();
  }
}

asio::awaitable<void> PhoneLink::run() {
  auto central = central_;
  if (!central) {
    // No Bluetooth layer wired in: nothing to search for, just stay up.
    for (;;) {
      co_await pause_for(std::chrono::hours{24});
    }
  }
  for (;;) {
    if (const auto device = co_await find_phone(*central)) {
      co_await serve(*central, *device);
    }
  }
}

asio::awaitable<std::optional<BleDevice>> PhoneLink::find_phone(BleCentral& central) {
  const std::vector<std::string> filter{std::string{SERVICE_UUID}};
  std::optional<BleDevice> device;
  std::exception_ptr scan_error;
  try {
    device = co_await central.scan(filter, &matches_lofthaven, settings_->scan_limit);
  } catch (...) {
    scan_error = std::current_exception();
  }
  if (scan_error) {
    // Whatever the Bluetooth layer throws is a failed scan, retried after
    // the pause; only shutting down ends the loop.
    const auto failure = read_failure(scan_error);
    if (failure.cancellation &&
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      std::rethrow_exception(scan_error);
    }
    notice_("  BLE scan error: " + failure.text + "\n");
    co_await pause_for(settings_->scan_error_wait);
    co_return std::nullopt;
  }
  if (!device) {
    state_.ble_connected = false;
    state_.ble_ready = false;
    changed_();
    co_await pause_for(settings_->scan_empty_wait);
  }
  co_return device;
}

asio::awaitable<void> PhoneLink::serve(BleCentral& central, const BleDevice& device) {
  state_.ble_connected = true;
  state_.ble_ready = false;
  changed_();

  std::shared_ptr<BleConnection> client;
  std::exception_ptr failure;
  try {
    client = co_await central.connect(device);
    state_.ble_client = client;
    co_await relay_until_gone(*client);
  } catch (...) {
    failure = std::current_exception();
  }

  // The phone connection always ends with its pass, however the pass ended.
  if (client) {
    client->disconnect();
  }
  state_.ble_client.reset();
  state_.ble_connected = false;
  state_.ble_ready = false;
  if (failure && read_failure(failure).cancellation) {
    const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
    if (cancelled != asio::cancellation_type::none) {
      std::rethrow_exception(failure);  // shutting down: no redraw, no next pass
    }
  }
  changed_();
  co_await pause_for(settings_->after_connection_wait);
}

asio::awaitable<void> PhoneLink::relay_until_gone(BleConnection& client) {
  co_await client.subscribe(std::string{SHOT_UUID},
                            [this](std::string_view uuid, Bytes value) { on_shot(uuid, std::move(value)); });
  if (const auto* simulator = co_await sim_->relink(); simulator != nullptr) {
    co_await send_status(client, simulator->port, true);
  }
  state_.ble_ready = true;
  changed_();
  while (client.is_connected()) {
    co_await pause_for(settings_->connection_check);
  }
  if (const auto* simulator = sim_->linked(); simulator != nullptr) {
    co_await send_status(client, simulator->port, false);
  }
}

}  // namespace lofthaven
