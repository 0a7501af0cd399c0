// The daemon's presence on the bus (joining it under the name, leaving it,
// going busy) and its records of devices.
#include "tools/bluez_double/impl.hpp"

#include <stdexcept>
#include <thread>

#include "platform/bluez/asio_bus/asio_bus.hpp"

namespace lofthaven::bluez_double {

BluezDouble::Impl::Impl(BluezDouble& o, asio::any_io_executor ex, std::string bus)
    : owner{o}, executor{std::move(ex)}, address{std::move(bus)}, advertiser{executor} {
  start();
}

BluezDouble::Impl::~Impl() {
  try {
    stop();
  } catch (...) {
    // The double leaves the bus either way.
  }
}

void BluezDouble::Impl::flush() {
  if (pump) {
    pump->kick();
  }
}

// Nothing is read from the bus for `duration`: callers wait, and are
// answered in order afterwards. Not from inside a served call (the pump
// is running it): post it there.
void BluezDouble::Impl::go_busy(std::chrono::milliseconds duration) {
  if (!pump) {
    return;  // stopped, or busy already
  }
  pump->close();
  pump.reset();
  auto timer = std::make_shared<asio::steady_timer>(executor, duration);
  timer->async_wait([this, timer, token = alive](boost::system::error_code ec) {
    if (!ec && *token && connection && !pump) {
      pump = AsioBus::start(executor, *connection);
    }
  });
}

void BluezDouble::Impl::start() {
  if (connection) {
    return;
  }
  auto joined = sdbus::createSessionBusConnectionWithAddress(address);
  // The bus daemon frees the name of a connection that just closed (a
  // stopped daemon) a moment later, not at once.
  for (int attempt = 0;; ++attempt) {
    try {
      joined->requestName("org.bluez");
      break;
    } catch (const sdbus::Error&) {
      if (attempt == 200) {
        throw;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds{10});
    }
  }
  alive = std::make_shared<bool>(true);
  connection = std::move(joined);
  root = sdbus::createObject(*connection, "/");
  root->addObjectManager();
  make_adapter();
  for (auto& [path, device] : devices) {
    if (device->known) {
      publish(*device);
    }
  }
  pump = AsioBus::start(executor, *connection);
}

// Everything goes with the connection, announced by nothing but the name
// leaving the bus.
void BluezDouble::Impl::stop() {
  if (!connection) {
    return;
  }
  *alive = false;
  advertiser.cancel();
  if (pump) {
    pump->close();
    pump.reset();
  }
  for (auto& [path, device] : devices) {
    device->pending_connect.reset();  // its caller hears from the bus that nobody will answer
    forget_link(*device);
    remove_gatt(*device, false);
    device->object.reset();
  }
  adapter.reset();
  root.reset();
  connection.reset();
  ours = false;
  session = false;
  reported.clear();
}

BluezDouble::Impl::Device& BluezDouble::Impl::device(const std::string& path) const {
  auto it = devices.find(path);
  if (it == devices.end()) {
    throw std::invalid_argument{"no such device: " + path};
  }
  return *it->second;
}

BluezDouble::Impl::Device& BluezDouble::Impl::record(const DeviceProfile& profile, bool advertising) {
  std::string path = std::string{ADAPTER_PATH} + "/dev_";
  for (char c : profile.address) {
    path += c == ':' ? '_' : c;
  }
  if (devices.contains(path)) {
    throw std::invalid_argument{"device added twice: " + path};
  }
  auto& d = *(devices[path] = std::make_unique<Device>());
  d.path = path;
  d.profile = profile;
  d.advertising = advertising;
  return d;
}

}  // namespace lofthaven::bluez_double
