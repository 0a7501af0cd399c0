// The connection to the phone on Linux: Connect on the device, then its
// characteristics found in the mirror of BlueZ's objects; notifications
// arrive as PropertiesChanged signals, routed to this connection by the bus.
#include "platform/bluez/connection_bluez.hpp"

#include <utility>

namespace lofthaven::platform::bluez {
namespace {

constexpr char DROPPED_WHILE_CONNECTING[] = "the iPhone disconnected while connecting";

}  // namespace

asio::awaitable<BleResult<void>> BluezConnection::subscribe(std::string uuid, NotifyHandler on_value) {
  const auto path = co_await characteristic(uuid);
  if (!path) {
    co_return path.error();
  }
  bus_->route(*path, uuid, std::move(on_value), this);
  const auto reply = co_await bus_->call(*path, CHARACTERISTIC, "StartNotify");
  if (!reply) {
    bus_->unroute(this);
    co_return call_failure(reply.error(), "could not subscribe to the iPhone app");
  }
  co_return BleResult<void>{};
}

asio::awaitable<BleResult<void>> BluezConnection::write_without_response(std::string uuid, Bytes value) {
  const auto path = co_await characteristic(uuid);
  if (!path) {
    co_return path.error();
  }
  const auto reply = co_await bus_->call(*path, CHARACTERISTIC, "WriteValue", [&value](sdbus::MethodCall& message) {
    message << std::vector<std::uint8_t>(value.begin(), value.end())
            << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant{std::string{"command"}}}};
  });
  if (!reply) {
    co_return call_failure(reply.error(), "could not write to the iPhone app");
  }
  co_return BleResult<void>{};
}

void BluezConnection::disconnect() noexcept {
  bus_->unroute(this);
  if (!disconnected_) {
    disconnected_ = true;
    if (bus_->bluez_present()) {
      bus_->send(device_, DEVICE, "Disconnect");
    }
  }
}

asio::awaitable<BleResult<void>> BluezConnection::open() {
  auto up = co_await bring_up_link();
  if (!up) {
    co_return up;
  }
  co_return co_await wait_for_services();
}

asio::awaitable<BleResult<void>> BluezConnection::bring_up_link() {
  const auto reply = co_await bus_->call(device_, DEVICE, "Connect");
  if (!reply) {
    co_return call_failure(reply.error(), "could not connect to the iPhone");
  }
  // The reply says the link is up; what came before it is history.
  drops_at_ = bus_->link_drops(device_);
  // The mirror says Connected=false both when the daemon kept quiet about
  // the link and when the link dropped again right after the reply, the
  // signal read in the same round as the reply: ask.
  if (mirrored("Connected")) {
    co_return BleResult<void>{};
  }
  const auto connected = co_await read("Connected");
  if (!connected) {
    co_return connected.error();
  }
  if (!*connected) {
    co_return BleFailure{DROPPED_WHILE_CONNECTING};
  }
  co_return BleResult<void>{};
}

// ServicesResolved may have come before the Connect reply or may come after it.
asio::awaitable<BleResult<void>> BluezConnection::wait_for_services() {
  AsioBus::Waiter waiter{bus_->pump()};
  const auto deadline = Clock::now() + resolve_limit_;
  for (;;) {
    if (!is_connected()) {
      co_return BleFailure{DROPPED_WHILE_CONNECTING};
    }
    if (mirrored("ServicesResolved")) {
      co_return BleResult<void>{};
    }
    const bool woken = co_await waiter.wait(deadline);
    if (!woken) {
      co_return co_await resolved_at_last();
    }
  }
}

// Not given up on while the daemon says otherwise.
asio::awaitable<BleResult<void>> BluezConnection::resolved_at_last() {
  const auto resolved = co_await read("ServicesResolved");
  if (!resolved) {
    co_return resolved.error();
  }
  if (*resolved && is_connected()) {
    co_return BleResult<void>{};
  }
  co_return BleFailure{"the iPhone did not finish connecting"};
}

asio::awaitable<BleResult<bool>> BluezConnection::read(const char* flag) {
  auto reply = co_await bus_->call(device_, PROPERTIES, "Get", [flag](sdbus::MethodCall& message) {
    message << std::string{DEVICE} << std::string{flag};
  });
  if (!reply) {
    const auto error = reply.error();
    if (unanswered(error) || error.name == NO_OWNER) {
      co_return call_failure(error, {});
    }
    co_return false;
  }
  auto value = read_reply<sdbus::Variant>(*reply);
  co_return value && value->containsValueOfType<bool>() && value->get<bool>();
}

asio::awaitable<BleResult<std::string>> BluezConnection::characteristic(const std::string& uuid) {
  if (!bus_->bluez_present()) {
    co_return BleFailure{NO_SERVICE};
  }
  auto path = find(uuid);
  if (!path) {
    auto refreshed = co_await bus_->refresh();
    if (!refreshed) {
      co_return refreshed.error();
    }
    path = find(uuid);
  }
  if (!path) {
    co_return BleFailure{"the iPhone app does not offer characteristic " + uuid};
  }
  co_return BleResult<std::string>{boost::system::in_place_value, *path};
}

std::optional<std::string> BluezConnection::find(const std::string& uuid) const {
  const auto prefix = device_ + "/";
  const auto wanted = lower(uuid);
  for (const auto& [path, interfaces] : bus_->objects()) {
    if (path.rfind(prefix, 0) != 0) {
      continue;
    }
    auto props = interfaces.find(CHARACTERISTIC);
    if (props != interfaces.end() && lower(value_of<std::string>(props->second, "UUID").value_or("")) == wanted) {
      return path;
    }
  }
  return std::nullopt;
}

}  // namespace lofthaven::platform::bluez
