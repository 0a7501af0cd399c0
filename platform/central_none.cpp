// A central for builds without a Bluetooth LE backend: every scan fails with
// a text that says so, and the bridge keeps running.
#include <boost/asio/awaitable.hpp>

#include "platform/central.hpp"

namespace lofthaven::platform {
namespace {

class UnavailableCentral final : public BleCentral {
 public:
  boost::asio::awaitable<BleResult<std::optional<BleDevice>>> scan(std::vector<std::string> /*filter*/,
                                                                   BlePredicate /*accept*/,
                                                                   std::chrono::milliseconds /*limit*/) override {
    co_return unavailable();
  }
  boost::asio::awaitable<BleResult<std::unique_ptr<BleConnection>>> connect(const BleDevice& /*device*/) override {
    co_return unavailable();
  }

 private:
  static BleFailure unavailable() { return {"Bluetooth LE is not available in this build"}; }
};

}  // namespace

std::shared_ptr<BleCentral> make_central() { return std::make_shared<UnavailableCentral>(); }

}  // namespace lofthaven::platform
