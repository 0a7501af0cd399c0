// The Bluetooth LE side of the relay: find the phone, relay its shots, tell
// it which simulator port is linked.
#include <algorithm>
#include <cctype>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "engine/phone_link.hpp"

#include "engine/constants.hpp"
#include "engine/failure_text.hpp"
#include "engine/json.hpp"
#include "engine/pause.hpp"
#include "engine/scope_exit.hpp"

namespace lofthaven {

namespace asio = boost::asio;

namespace {

std::string lower(std::string_view text) {
  std::string out{text};
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// One scan. Whatever escapes it other than our own shutdown is a failed
// scan too, told and retried like the failures a central expects: a
// Bluetooth layer may still throw what it did not foresee.
asio::awaitable<BleResult<std::optional<BleDevice>>> scan_once(BleCentral& central, std::chrono::milliseconds limit) {
  const asio::cancellation_state shutdown = co_await asio::this_coro::cancellation_state;
  std::vector<std::string> filter{std::string{SERVICE_UUID}};
  try {
    co_return co_await central.scan(std::move(filter), &matches_lofthaven, limit);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted && shutdown.cancelled() != asio::cancellation_type::none) {
      throw;
    }
    co_return BleFailure{e.what()};
  } catch (...) {
    co_return BleFailure{failure_text(std::current_exception())};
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
  // A phone that misses it hears it at its next connection.
  const auto written =
      co_await client.write_without_response(std::string{STATUS_UUID}, link_status_message(port, linked));
  static_cast<void>(written);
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
    // The result in a local: GCC 12 mishandles a co_await in an if statement.
    const auto device = co_await find_phone(*central);
    if (device) {
      co_await serve(*central, *device);
    }
  }
}

asio::awaitable<std::optional<BleDevice>> PhoneLink::find_phone(BleCentral& central) {
  const auto found = co_await scan_once(central, settings_->scan_limit);
  if (!found) {
    notice_("  BLE scan error: " + found.error().text + "\n");
    co_await pause_for(settings_->scan_error_wait);
    co_return std::nullopt;
  }
  if (!*found) {
    state_.ble_connected = false;
    state_.ble_ready = false;
    changed_();
    co_await pause_for(settings_->scan_empty_wait);
  }
  co_return *found;
}

asio::awaitable<void> PhoneLink::serve(BleCentral& central, const BleDevice& device) {
  state_.ble_connected = true;
  state_.ble_ready = false;
  changed_();
  {
    // The pass ends with the phone let go, however it ends; shutting down
    // leaves by exception, with no redraw and no next pass.
    const ScopeExit forget{[this] {
      state_.ble_client.reset();
      state_.ble_connected = false;
      state_.ble_ready = false;
    }};
    auto connected = co_await central.connect(device);
    if (connected) {
      const std::shared_ptr<BleConnection> client = std::move(*connected);
      const ScopeExit let_go{[&client] { client->disconnect(); }};
      state_.ble_client = client;
      co_await relay_until_gone(*client);
    }
  }
  changed_();
  co_await pause_for(settings_->after_connection_wait);
}

asio::awaitable<void> PhoneLink::relay_until_gone(BleConnection& client) {
  const auto subscribed = co_await client.subscribe(
      std::string{SHOT_UUID}, [this](std::string_view uuid, Bytes value) { on_shot(uuid, std::move(value)); });
  if (!subscribed) {
    co_return;
  }
  const auto* simulator = co_await sim_->relink();
  if (simulator != nullptr) {
    co_await send_status(client, simulator->port, true);
  }
  state_.ble_ready = true;
  changed_();
  while (client.is_connected()) {
    co_await pause_for(settings_->connection_check);
  }
  simulator = sim_->linked();
  if (simulator != nullptr) {
    co_await send_status(client, simulator->port, false);
  }
}

}  // namespace lofthaven
