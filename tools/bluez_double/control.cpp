// What a test or a demo drives: BluezDouble's own members.
#include "tools/bluez_double/impl.hpp"

#include <stdexcept>

namespace lofthaven::bluez_double {

// Turns each public call into a change of Impl's state and, where a client on the bus could see
// the change, a signal. State is written before its signal goes out, because the signal reads
// values through the property getters, and flush() then kicks the pump. Settings for Connect are
// only stored, to be read when a later call arrives. Members that take a device path throw
// std::invalid_argument for one that was never recorded.
BluezDouble::BluezDouble(asio::any_io_executor executor, const std::string& bus_address) {
  try {
    // Impl joins the bus in its own constructor, so a refused connection or a taken name surfaces
    // here.
    impl_ = std::make_unique<Impl>(*this, std::move(executor), bus_address);
  } catch (const sdbus::Error& e) {
    throw std::runtime_error{"BlueZ double: " + e.getName() + ": " + e.getMessage()};
  }
}

// Impl must be complete at this point. As the last member, impl_ is destroyed first, so the hooks
// still exist if stopping reports a disconnect.
BluezDouble::~BluezDouble() = default;

std::string BluezDouble::add_device(const DeviceProfile& profile) {
  // Throws std::invalid_argument when the address was recorded before. Without a running discovery
  // the returned path has no object behind it yet.
  auto& d = impl_->record(profile, true);
  if (impl_->session) {
    impl_->report(d);
    impl_->flush();
  }
  return d.path;
}

std::string BluezDouble::remember_device(const DeviceProfile& profile) {
  auto& d = impl_->record(profile, false);
  impl_->publish(d);
  impl_->flush();
  return d.path;
}

void BluezDouble::set_advertising(const std::string& device, bool advertising) {
  auto& d = impl_->device(device);
  d.advertising = advertising;
  // A connected device is not reported, and going silent only clears the flag.
  if (advertising && impl_->session && !d.connected) {
    impl_->report(d);
    impl_->flush();
  }
}

void BluezDouble::set_name(const std::string& device, const std::string& name) {
  auto& d = impl_->device(device);
  d.profile.name = name;
  // A device outside the tree just keeps the new name; its getters show it once the device is
  // published.
  if (d.object) {
    d.object->emitPropertiesChangedSignal(DEVICE, {"Name", "Alias"});
    impl_->flush();
  }
}

void BluezDouble::set_powered(bool powered) {
  impl_->powered = powered;
  // While the adapter is unplugged there is no object to signal on, so only the flag changes.
  if (impl_->adapter) {
    impl_->adapter->emitPropertiesChangedSignal(ADAPTER, {"Powered"});
    impl_->update_discovery();
  }
  impl_->flush();
}

void BluezDouble::fail_discovery(std::string error_name) { impl_->discovery_error = std::move(error_name); }

void BluezDouble::refuse_filter_key(std::string key) { impl_->unknown_filter_keys.insert(std::move(key)); }

void BluezDouble::hold_discovery(bool held) {
  impl_->held = held;
  if (impl_->adapter) {
    impl_->update_discovery();
  }
}

void BluezDouble::remove_adapter() { impl_->remove_adapter(); }
void BluezDouble::restore_adapter() { impl_->restore_adapter(); }

void BluezDouble::set_resolve(Resolve resolve) { impl_->resolve = resolve; }
void BluezDouble::announce_connected(bool announce) { impl_->announce_connected = announce; }
// Zero makes connect() answer inside the call itself. Failing Connects use the delay given to
// fail_connect() instead.
void BluezDouble::delay_connect(std::chrono::milliseconds delay) { impl_->connect_reply_delay = delay; }
void BluezDouble::busy_for(std::chrono::milliseconds duration) { impl_->go_busy(duration); }
void BluezDouble::busy_after_disconnect_while_connecting(std::chrono::milliseconds duration) {
  impl_->busy_after_disconnect = duration;
}
void BluezDouble::set_rssi(const std::string& device, std::int16_t rssi) { impl_->device(device).fixed_rssi = rssi; }

void BluezDouble::fail_connect(std::string error_name, std::string message, std::chrono::milliseconds delay) {
  // With an empty name connect() builds no error, so the message and delay go unused. A Connect
  // already waiting keeps the outcome it captured when it arrived.
  impl_->connect_error = std::move(error_name);
  impl_->connect_message = std::move(message);
  impl_->connect_delay = delay;
}

bool BluezDouble::notify(const std::string& device, const Bytes& value) {
  auto& d = impl_->device(device);
  if (!d.notifying || !d.shot) {
    return false;
  }
  d.value.assign(value.begin(), value.end());
  d.shot->emitPropertiesChangedSignal(CHARACTERISTIC, {"Value"});
  impl_->flush();
  return true;
}

// Does nothing when the device is not connected.
void BluezDouble::drop_link(const std::string& device) { impl_->link_down(impl_->device(device)); }

void BluezDouble::vanish() { impl_->stop(); }

void BluezDouble::come_back() {
  try {
    // Returns at once if the daemon is up. Otherwise it may block the executor's thread while the
    // name is still taken: 200 retries, 10 ms apart, make about two seconds.
    impl_->start();
  } catch (const sdbus::Error& e) {
    throw std::runtime_error{"BlueZ double: " + e.getName() + ": " + e.getMessage()};
  }
}

std::vector<std::string> BluezDouble::filter_uuids() const { return impl_->filter_uuids; }
std::string BluezDouble::filter_transport() const { return impl_->filter_transport; }
bool BluezDouble::filter_duplicate_data() const { return impl_->duplicate_data; }
bool BluezDouble::discovering() const { return impl_->session; }
int BluezDouble::discovery_starts() const { return impl_->discovery_starts; }
// Counts refused and failed attempts too, and carries on across vanish() and come_back(), since
// the device records are kept.
int BluezDouble::connect_calls(const std::string& device) const { return impl_->device(device).connects; }
int BluezDouble::disconnect_calls(const std::string& device) const { return impl_->device(device).disconnects; }
bool BluezDouble::connected(const std::string& device) const { return impl_->device(device).connected; }
bool BluezDouble::notifying(const std::string& device) const { return impl_->device(device).notifying; }
std::vector<Write> BluezDouble::writes(const std::string& device) const { return impl_->device(device).writes; }
std::string BluezDouble::shot_path(const std::string& device) const { return impl_->device(device).shot_path; }

}  // namespace lofthaven::bluez_double
