// The connection to the phone on Linux: Connect on the device, then its
// characteristics found in the mirror of BlueZ's objects; notifications
// arrive as PropertiesChanged signals, routed to this connection by the bus.
#include "platform/bluez/connection_bluez.hpp"

#include <utility>

namespace lofthaven::platform::bluez {
namespace {

constexpr char DROPPED_WHILE_CONNECTING[] = "the iPhone disconnected while connecting";

}  // namespace

asio::awaitable<void> BluezConnection::subscribe(std::string uuid, NotifyHandler on_value) {
  const auto path = co_await characteristic(uuid);
  bus_->route(path, uuid, std::move(on_value), this);
  try {
    co_await bus_->call(path, CHARACTERISTIC, "StartNotify");
  } catch (const sdbus::Error& e) {
    bus_->unroute(this);
    throw BleError{call_error_text(e, "could not subscribe to the iPhone app")};
  }
}

asio::awaitable<void> BluezConnection::write_without_response(std::string uuid, Bytes value) {
  const auto path = co_await characteristic(uuid);
  try {
    co_await bus_->call(path, CHARACTERISTIC, "WriteValue", [&value](sdbus::MethodCall& message) {
      message << std::vector<std::uint8_t>(value.begin(), value.end())
              << std::map<std::string, sdbus::Variant>{{"type", sdbus::Variant{std::string{"command"}}}};
    });
  } catch (const sdbus::Error& e) {
    throw BleError{call_error_text(e, "could not write to the iPhone app")};
  }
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

asio::awaitable<void> BluezConnection::open() {
  try {
    co_await bus_->call(device_, DEVICE, "Connect");
  } catch (const sdbus::Error& e) {
    throw BleError{call_error_text(e, "could not connect to the iPhone")};
  }
  // The reply says the link is up; what came before it is history.
  drops_at_ = bus_->link_drops(device_);
  // The mirror says Connected=false both when the daemon kept quiet about
  // the link and when the link dropped again right after the reply, the
  // signal read in the same round as the reply: ask.
  if (!mirrored("Connected") && !co_await read("Connected")) {
    throw BleError{DROPPED_WHILE_CONNECTING};
  }
  // ServicesResolved may have come before the reply or may come after it.
  AsioBus::Waiter waiter{bus_->pump()};
  const auto deadline = Clock::now() + resolve_limit_;
  for (;;) {
    if (!is_connected()) {
      throw BleError{DROPPED_WHILE_CONNECTING};
    }
    if (mirrored("ServicesResolved")) {
      co_return;
    }
    if (!co_await waiter.wait(deadline)) {
      // Not given up on while the daemon says otherwise.
      if (co_await read("ServicesResolved") && is_connected()) {
        co_return;
      }
      throw BleError{"the iPhone did not finish connecting"};
    }
  }
}

asio::awaitable<bool> BluezConnection::read(const char* flag) {
  try {
    auto reply = co_await bus_->call(device_, PROPERTIES, "Get", [flag](sdbus::MethodCall& message) {
      message << std::string{DEVICE} << std::string{flag};
    });
    sdbus::Variant value;
    reply >> value;
    co_return value.containsValueOfType<bool>() && value.get<bool>();
  } catch (const sdbus::Error& e) {
    if (unanswered(e) || e.getName() == NO_OWNER) {
      throw BleError{call_error_text(e, {})};
    }
  }
  co_return false;
}

asio::awaitable<std::string> BluezConnection::characteristic(const std::string& uuid) {
  if (!bus_->bluez_present()) {
    throw BleError{NO_SERVICE};
  }
  auto path = find(uuid);
  if (!path) {
    try {
      co_await bus_->refresh();
    } catch (const sdbus::Error& e) {
      throw BleError{scan_error_text(e)};
    }
    path = find(uuid);
  }
  if (!path) {
    throw BleError{"the iPhone app does not offer characteristic " + uuid};
  }
  co_return *path;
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
