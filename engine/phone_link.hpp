#pragma once
// The phone link: finds the golfer's phone over Bluetooth LE, relays each of
// its shots to the simulator side in arrival order, and tells the phone
// which simulator port is linked.
//
// Threading: the engine thread only, except on_shot(), which any thread may call.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/ble.hpp"
#include "engine/settings.hpp"
#include "engine/sim_side.hpp"
#include "engine/task_group.hpp"

namespace lofthaven {

// What the link knows; the status record shows the last two.
struct PhoneLinkState {
  std::shared_ptr<BleConnection> ble_client;
  bool ble_connected = false;  // a phone was found and is being set up or relaying
  bool ble_ready = false;      // subscribed to its shots
};

// The scan predicate: the phone advertises the service (any letter case) or
// is named exactly "Lofthaven" (its advertised name first, else its own).
[[nodiscard]] bool matches_lofthaven(const BleDevice& device, const BleAdvertisement& adv);

// The link status message for the phone: {"port": N, "linked": B}, no line feed.
[[nodiscard]] Bytes link_status_message(std::uint16_t port, bool linked);

class PhoneLink {
 public:
  // `central` may be null (no Bluetooth layer: the loop only waits). Shots
  // are relayed through `sim` as tasks in `tasks`. `changed` is called
  // whenever what the status record shows of the phone has changed, and
  // after a shot that went nowhere; `notice` is given a line to show the
  // golfer (a scan error). Everything referred to must outlive the link.
  PhoneLink(boost::asio::any_io_executor executor, const Settings& settings, std::shared_ptr<BleCentral> central,
            SimSide& sim, TaskGroup& tasks, std::function<void()> changed,
            std::function<void(std::string_view)> notice);

  // Scans, connects, relays until the phone goes, and again, for good.
  boost::asio::awaitable<void> run();
  // Tells a connected phone that `port` is linked; nothing without a phone.
  boost::asio::awaitable<void> tell_linked(std::uint16_t port);
  // Writes the link status; a failure is ignored, cancellation is not.
  static boost::asio::awaitable<void> send_status(BleConnection& client, std::uint16_t port, bool linked);
  // Thread-safe: hands `data` to the engine thread as a relay task, in call order.
  void on_shot(std::string_view characteristic_uuid, Bytes data);

  [[nodiscard]] const PhoneLinkState& state() const { return state_; }

  // Lets go of the phone; teardown calls this while the loop still exists.
  void release() { state_.ble_client.reset(); }

 private:
  friend class BridgeTestSeam;  // tests and benchmarks: tests/support/bridge_seam.hpp

  boost::asio::awaitable<void> relay(Bytes data);
  // One scan: the phone, or nullopt once a failed or empty scan was told and waited out.
  boost::asio::awaitable<std::optional<BleDevice>> find_phone(BleCentral& central);
  // One connection to `device`, from connecting to letting it go.
  boost::asio::awaitable<void> serve(BleCentral& central, const BleDevice& device);
  // Subscribes to the shots, tells the linked port, and relays until the phone goes.
  boost::asio::awaitable<void> relay_until_gone(BleConnection& client);

  boost::asio::any_io_executor executor_;
  const Settings* settings_;
  std::shared_ptr<BleCentral> central_;
  SimSide* sim_;
  TaskGroup* tasks_;
  std::function<void()> changed_;
  std::function<void(std::string_view)> notice_;
  PhoneLinkState state_;
};

}  // namespace lofthaven
