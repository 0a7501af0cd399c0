#pragma once
// An in-process Bluetooth central for engine tests: one phone whose presence,
// link and failures the test controls, and a record of what the engine did
// with it. Engine thread only, except that the captured notification handler
// may be called from any thread (as a real Bluetooth layer would).
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/ble.hpp"
#include "engine/clock.hpp"

namespace lofthaven::test {

struct FakePhone {
  bool present = true;            // found by the next scan
  bool connected = false;         // the link is up
  bool writes_after_drop = true;  // status writes still accepted once the link is reported down
  std::optional<int> rssi;        // the signal strength its advertisements are reported with
  int connects = 0;
  int disconnects = 0;
  std::vector<Bytes> status_writes;
  NotifyHandler on_value;                         // the engine's handler once subscribed
  std::function<void(const char* step)> on_step;  // "scan", "connect", "subscribe", "check"
  std::function<void()> on_disconnect;            // as the engine lets the phone go

  void step(const char* name) const {
    if (on_step) {
      on_step(name);
    }
  }
};

class FakeConnection final : public BleConnection {
 public:
  explicit FakeConnection(std::shared_ptr<FakePhone> phone) : phone_{std::move(phone)} {}

  boost::asio::awaitable<BleResult<void>> subscribe(std::string uuid, NotifyHandler on_value) override {
    phone_->step("subscribe");
    if (uuid != SHOT_UUID_TEXT) {
      co_return BleFailure{"unknown characteristic"};
    }
    phone_->on_value = std::move(on_value);
    co_return BleResult<void>{};
  }

  boost::asio::awaitable<BleResult<void>> write_without_response(std::string uuid, Bytes value) override {
    if (uuid != STATUS_UUID_TEXT || disconnected_ || (!phone_->connected && !phone_->writes_after_drop)) {
      co_return BleFailure{"not connected"};
    }
    phone_->status_writes.push_back(std::move(value));
    co_return BleResult<void>{};
  }

  bool is_connected() override {
    phone_->step("check");
    return phone_->connected;
  }

  void disconnect() noexcept override {
    if (phone_->on_disconnect) {
      phone_->on_disconnect();
    }
    disconnected_ = true;
    ++phone_->disconnects;
    phone_->connected = false;
    phone_->on_value = nullptr;
  }

  static inline const std::string SHOT_UUID_TEXT{"12e61728-b41a-436e-a1a4-bf0a6c7ec7bc"};
  static inline const std::string STATUS_UUID_TEXT{"12e61729-b41a-436e-a1a4-bf0a6c7ec7bc"};

 private:
  std::shared_ptr<FakePhone> phone_;
  bool disconnected_ = false;
};

class FakeCentral final : public BleCentral {
 public:
  explicit FakeCentral(std::shared_ptr<FakePhone> phone) : phone_{std::move(phone)} {}

  // The next scans fail with these texts, one each, before scanning works again.
  std::vector<std::string> scan_errors;
  // The next scans throw these, one each, before scan_errors are used: the
  // unexpected faults a Bluetooth layer may still raise, and cancellation.
  std::vector<std::exception_ptr> scan_exceptions;
  int scans = 0;

  boost::asio::awaitable<BleResult<std::optional<BleDevice>>> scan(std::vector<std::string> /*filter*/,
                                                                   BlePredicate accept,
                                                                   std::chrono::milliseconds limit) override {
    ++scans;
    phone_->step("scan");
    if (!scan_exceptions.empty()) {
      auto error = scan_exceptions.front();
      scan_exceptions.erase(scan_exceptions.begin());
      std::rethrow_exception(error);
    }
    if (!scan_errors.empty()) {
      auto text = scan_errors.front();
      scan_errors.erase(scan_errors.begin());
      co_return BleFailure{text};
    }
    const BleDevice device{"phone", std::string{"Lofthaven"}};
    const BleAdvertisement adv{{"12E61727-B41A-436E-A1A4-BF0A6C7EC7BC"}, std::nullopt, phone_->rssi};
    if (phone_->present && accept(device, adv)) {
      co_return std::optional{device};
    }
    EngineTimer wait{co_await boost::asio::this_coro::executor, limit};
    co_await wait.async_wait(boost::asio::use_awaitable);
    co_return std::optional<BleDevice>{};
  }

  boost::asio::awaitable<BleResult<std::unique_ptr<BleConnection>>> connect(const BleDevice& /*device*/) override {
    phone_->step("connect");
    ++phone_->connects;
    phone_->connected = true;
    co_return std::make_unique<FakeConnection>(phone_);
  }

 private:
  std::shared_ptr<FakePhone> phone_;
};

}  // namespace lofthaven::test
