// The macOS central's logic (platform/corebluetooth, its plain C++ files)
// against a scripted CoreBluetooth: this file defines cb::make_manager in
// place of core_bluetooth.mm and plays the delegate calls itself, in orders
// the end-to-end stand-in does not reach.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/system/system_error.hpp>

#include "platform/central.hpp"
#include "platform/corebluetooth/core_bluetooth.hpp"

namespace lofthaven::platform::cb {
namespace {

// A test starts a coroutine on the fixture's io_context, runs the loop so that the central makes
// its requests, then answers through the listeners held in Script and runs the loop again. The
// fakes write most requests as text into Script's call list, and the tests judge that list, the
// outcome of the future, or both. A listener can be called only after the central has asked for
// the manager or peripheral it belongs to, which is why settle() stands between the steps. All of
// it runs on the test's own thread, so nothing moves between two runs of the loop.
constexpr char SERVICE[] = "12e61727-b41a-436e-a1a4-bf0a6c7ec7bc";
constexpr char SHOT[] = "12e61728-b41a-436e-a1a4-bf0a6c7ec7bc";
constexpr char STATUS[] = "12e61729-b41a-436e-a1a4-bf0a6c7ec7bc";

// What the central asked of CoreBluetooth, and the listeners to answer it with.
struct Script {
  // Set by make_manager, so it belongs to the manager made last. A test that resets it can later
  // tell from null that no manager has been made since.
  std::shared_ptr<ManagerListener> manager;
  // Replaced each time the central asks for a peripheral: after a second connect, answers go to
  // the new link and no longer to the old one.
  std::shared_ptr<PeripheralListener> peripheral;
  // In the order asked, as a verb and sometimes its arguments, for instance "subscribe " and the
  // uuid. The list grows through a whole test unless the test clears it.
  std::vector<std::string> calls;
  bool can_send = true;
  int polls = 0;            // canSendWriteWithoutResponse asked
  int not_ready_polls = 0;  // answered NO first, whatever can_send says
  Authorization authorization = Authorization::allowed;
};
// make_manager() and authorization() are free functions with no argument that could carry a
// Script, so they and the fakes find the running test's one here. Null outside a fixture's life.
Script* script = nullptr;

class FakePeripheral final : public Peripheral {
 public:
  // Letting go of the peripheral is what counts as cancelling its connection. This writes through
  // `script`, so a peripheral must be gone before the fixture clears that pointer.
  ~FakePeripheral() override { script->calls.emplace_back("cancel"); }
  void connect() noexcept override { script->calls.emplace_back("connect"); }
  void discover_services(const std::vector<std::string>& /*uuids*/) noexcept override {
    script->calls.emplace_back("services");
  }
  // True says only that the request was taken. The characteristics themselves come when the test
  // calls on_characteristics.
  bool discover_characteristics(const std::string& service) noexcept override {
    script->calls.push_back("characteristics " + service);
    return true;
  }
  bool subscribe(const std::string& characteristic) noexcept override {
    script->calls.push_back("subscribe " + characteristic);
    return true;
  }
  bool can_send_write_without_response() noexcept override {
    // Refused asks count too. With not_ready_polls at 3, asks one to three answer NO and the
    // fourth falls through to can_send, leaving polls at 4.
    ++script->polls;
    if (script->not_ready_polls > 0) {
      --script->not_ready_polls;
      return false;
    }
    return script->can_send;
  }
  bool write_without_response(const std::string& characteristic, const Bytes& value) noexcept override {
    // The tests pick writes out by the leading "write " and compare the whole entry, so the form
    // of this text is part of what they check.
    script->calls.push_back("write " + characteristic + " " + value);
    return true;
  }
};

class FakeManager final : public Manager {
 public:
  void scan(const std::vector<std::string>& /*services*/) noexcept override { script->calls.emplace_back("scan"); }
  void stop_scan() noexcept override { script->calls.emplace_back("stop scan"); }
  // The id is not recorded, so a test cannot see here which device was asked for.
  std::unique_ptr<Peripheral> peripheral(const std::string& /*id*/,
                                         std::shared_ptr<PeripheralListener> listener) noexcept override {
    script->peripheral = std::move(listener);
    return std::make_unique<FakePeripheral>();
  }
};

}  // namespace

Authorization authorization() noexcept { return script->authorization; }

std::unique_ptr<Manager> make_manager(std::shared_ptr<ManagerListener> listener) noexcept {
  script->manager = std::move(listener);
  return std::make_unique<FakeManager>();
}

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// The value of `result`; when it holds a failure, a test failure with its
// text, and an empty value.
template <typename T>
T ok(BleResult<T> result) {
  if (!result) {
    ADD_FAILURE() << result.error().text;
    // The test goes on after ADD_FAILURE, so a caller must check the empty value before it uses
    // it.
    return T{};
  }
  // Moved out because T may be move-only, as the unique_ptr of a connection is.
  return std::move(*result);
}
void ok(const BleResult<void>& result) { EXPECT_TRUE(result) << (result ? "" : result.error().text); }

class CentralLogic : public ::testing::Test {
 protected:
  // Runs after the members are initialised, central_ among them, so make_central() must not yet
  // ask for the authorization or a manager: `script` is still null then.
  CentralLogic() { script = &script_; }
  // Runs before the members are destroyed, so a test must let go of its connections in its own
  // body. The peripheral they hold would otherwise log its cancel through a null pointer.
  ~CentralLogic() override { script = nullptr; }
  CentralLogic(const CentralLogic&) = delete;
  CentralLogic& operator=(const CentralLogic&) = delete;
  CentralLogic(CentralLogic&&) = delete;
  CentralLogic& operator=(CentralLogic&&) = delete;

  // Runs the loop until `f` is ready, feeding it nothing else.
  template <typename T>
  T run(std::future<T> f) {
    // The future is fulfilled by handlers that run on this same thread, so waiting in get()
    // straight away would block for good. There is no limit here: an operation that does not end
    // by itself hangs the test.
    while (f.wait_for(0s) != std::future_status::ready) {
      io_.run_for(5ms);
    }
    // Rethrows an exception that ended the coroutine, which is how a cancelled scan shows itself.
    return f.get();
  }
  // Lasts the full 20 ms even when idle, since the work guard keeps the context from stopping. For
  // the same reason no restart() is needed between runs.
  void settle() { io_.run_for(20ms); }

  std::future<BleResult<std::optional<BleDevice>>> start_scan(BlePredicate accept) {
    // Nothing of the scan happens until the loop runs, so a test has to settle before it looks for
    // the manager. The 2 s is the scan's own limit.
    return asio::co_spawn(io_, central_->scan({SERVICE}, std::move(accept), 2s), asio::use_future);
  }

  // A scan that finds the phone and a connection with its characteristics.
  std::unique_ptr<BleConnection> connected() {
    auto scan = start_scan([](const BleDevice&, const BleAdvertisement&) { return true; });
    settle();
    script_.manager->on_state(State::powered_on);
    settle();
    script_.manager->on_discovered({"PHONE", std::nullopt, {{SERVICE}, std::nullopt}});
    auto device = ok(run(std::move(scan)));
    // An ASSERT here would not compile, because it returns without a value.
    EXPECT_TRUE(device);
    auto connect = asio::co_spawn(io_, central_->connect(*device), asio::use_future);
    // Lets the central ask for its peripheral, so that accept_connection finds the new listener
    // and not an earlier link's.
    settle();
    return accept_connection(std::move(connect));
  }

  // CoreBluetooth connects the phone and finds its service and characteristics.
  std::unique_ptr<BleConnection> accept_connection(std::future<BleResult<std::unique_ptr<BleConnection>>> connect) {
    // Each answer is given time to bring on the central's next request before the following one is
    // sent. The last needs no settle(), as run() drives the loop until the connection is ready.
    script_.manager->on_connected("PHONE");
    settle();
    script_.peripheral->on_services({SERVICE}, std::nullopt);
    settle();
    script_.peripheral->on_characteristics(SERVICE, {SHOT, STATUS}, std::nullopt);
    return ok(run(std::move(connect)));
  }

  // Declared before central_ and so destroyed after it.
  Script script_;
  asio::io_context io_;
  // The loop waits for the script's calls rather than ending when idle.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  std::shared_ptr<BleCentral> central_ = make_central();
};

TEST_F(CentralLogic, StatesThatCannotScanGiveTheGolfersText) {
  const struct {
    State state;
    const char* text;
  } cases[] = {
      {State::powered_off, "Bluetooth is turned off (turn it on in System Settings > Bluetooth)"},
      {State::unauthorized,
       "macOS has not allowed the bridge to use Bluetooth (allow it, or the terminal it runs in, in System Settings "
       "> Privacy & Security > Bluetooth)"},
      {State::unsupported, "this Mac has no Bluetooth LE"},
  };
  for (const auto& c : cases) {
    central_ = make_central();  // a fresh manager, its state still unknown
    auto scan = start_scan([](const BleDevice&, const BleAdvertisement&) { return true; });
    // Until the loop has run, script_.manager is still the listener of the previous case's
    // central.
    settle();
    // Unknown and Resetting are passed over: an update follows.
    script_.manager->on_state(State::resetting);
    settle();
    script_.manager->on_state(c.state);
    const auto result = run(std::move(scan));
    ASSERT_FALSE(result) << "no failure for " << c.text;
    EXPECT_EQ(result.error().text, c.text);
  }
}

TEST_F(CentralLogic, NameAndServiceFromSeparateDiscoveriesAreJudgedTogether) {
  // A predicate that wants both, as only their merging can give.
  auto scan = start_scan([](const BleDevice&, const BleAdvertisement& ad) {
    return ad.local_name == "Lofthaven" && !ad.service_uuids.empty();
  });
  settle();
  script_.manager->on_state(State::powered_on);
  settle();
  // No single discovery satisfies the predicate: this one has the service without the name, and
  // the two for PHONE carry one half each.
  script_.manager->on_discovered({"OTHER", std::nullopt, {{SERVICE}, std::nullopt}});
  script_.manager->on_discovered({"PHONE", std::nullopt, {{}, "Lofthaven"}});
  script_.manager->on_discovered({"PHONE", std::nullopt, {{SERVICE}, std::nullopt}});
  auto device = ok(run(std::move(scan)));
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, "PHONE");
  EXPECT_EQ(script_.calls.back(), "stop scan");
}

TEST_F(CentralLogic, RadioGoingOffMidScanEndsItWithTheStatesText) {
  // The predicate accepts nothing, so no device can end the scan before the radio does.
  auto scan = start_scan([](const BleDevice&, const BleAdvertisement&) { return false; });
  settle();
  script_.manager->on_state(State::powered_on);
  settle();
  script_.manager->on_state(State::powered_off);
  const auto result = run(std::move(scan));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "Bluetooth is turned off (turn it on in System Settings > Bluetooth)");
}

TEST_F(CentralLogic, HeldWriteWithoutResponseKeepsOnlyTheNewest) {
  auto connection = connected();
  ASSERT_TRUE(connection);
  script_.can_send = false;
  // Succeeds although nothing has been sent: the result of a held write says it was accepted, not
  // that it went out.
  ok(run(asio::co_spawn(io_, connection->write_without_response(STATUS, "first"), asio::use_future)));
  ok(run(asio::co_spawn(io_, connection->write_without_response(STATUS, "second"), asio::use_future)));
  settle();
  script_.can_send = true;
  script_.peripheral->on_ready_to_write();
  settle();
  std::vector<std::string> writes;
  for (const auto& call : script_.calls) {
    if (call.rfind("write ", 0) == 0) {
      writes.push_back(call);
    }
  }
  EXPECT_EQ(writes, std::vector<std::string>{std::string{"write "} + STATUS + " second"});
}

TEST_F(CentralLogic, ModifiedServicesOrARadioGoingOffEndTheLink) {
  for (const bool modified : {true, false}) {
    auto connection = connected();
    ASSERT_TRUE(connection);
    EXPECT_TRUE(connection->is_connected());
    if (modified) {
      script_.peripheral->on_services_modified();
    } else {
      // No didDisconnectPeripheral:error: comes for this one.
      script_.manager->on_state(State::powered_off);
    }
    settle();
    EXPECT_FALSE(connection->is_connected());
    // The link has already ended by now, so this also checks that disconnecting once more does no
    // harm.
    connection->disconnect();
    // The central is shared by both passes, so the radio must be back on before the next one
    // scans.
    script_.manager->on_state(State::powered_on);
    settle();
  }
}

TEST_F(CentralLogic, ALateDisconnectOfThePreviousLinkLeavesTheNextAlone) {
  auto first = connected();
  ASSERT_TRUE(first);
  first->disconnect();
  // The new attempt starts before CoreBluetooth confirms the cancelled one.
  auto scan = start_scan([](const BleDevice&, const BleAdvertisement&) { return true; });
  script_.manager->on_discovered({"PHONE", std::nullopt, {{SERVICE}, std::nullopt}});
  auto device = ok(run(std::move(scan)));
  ASSERT_TRUE(device);
  auto connect = asio::co_spawn(io_, central_->connect(*device), asio::use_future);
  settle();
  // Both links carry the id PHONE, so the id cannot tell whose end this is. It comes while the
  // second attempt is still waiting for on_connected, and must not fail it.
  script_.manager->on_disconnected("PHONE");
  settle();
  auto second = accept_connection(std::move(connect));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->is_connected());
  // The second link's own end does count, which shows that only the one late event was passed
  // over.
  script_.manager->on_disconnected("PHONE");
  settle();
  EXPECT_FALSE(second->is_connected());
}

TEST_F(CentralLogic, NoNotificationReachesTheHandlerAfterDisconnect) {
  auto connection = connected();
  ASSERT_TRUE(connection);
  std::vector<std::string> values;
  auto subscribe =
      asio::co_spawn(io_, connection->subscribe(SHOT, [&](std::string_view, Bytes value) { values.push_back(value); }),
                     asio::use_future);
  settle();
  script_.peripheral->on_notify_state(SHOT, true, std::nullopt);
  // The subscription completes only once on_notify_state has confirmed it, so that call has to
  // come first.
  ok(run(std::move(subscribe)));
  script_.peripheral->on_value(SHOT, "one");
  settle();
  // Already on its way to the engine when the connection is let go.
  script_.peripheral->on_value(SHOT, "two");
  connection->disconnect();
  script_.peripheral->on_value(SHOT, "three");
  settle();
  EXPECT_EQ(values, std::vector<std::string>{"one"});
  EXPECT_EQ(script_.calls.back(), "cancel");
}

TEST_F(CentralLogic, AConnectionThatNeverAnswersIsCancelledByOurOwnLimit) {
  auto scan = start_scan([](const BleDevice&, const BleAdvertisement&) { return true; });
  settle();
  script_.manager->on_state(State::powered_on);
  settle();
  script_.manager->on_discovered({"PHONE", std::nullopt, {{SERVICE}, std::nullopt}});
  auto device = ok(run(std::move(scan)));
  ASSERT_TRUE(device);
  auto connect = asio::co_spawn(io_, central_->connect(*device), asio::use_future);
  // No on_connected is sent, so the central's own time limit is all that ends this wait.
  const auto result = run(std::move(connect));
  ASSERT_FALSE(result) << "connected to a phone that never answered";
  EXPECT_EQ(result.error().text, "could not connect to the iPhone (it did not answer)");
  EXPECT_EQ(script_.calls.back(), "cancel");
}

std::vector<std::string> writes_of(const std::vector<std::string>& calls) {
  std::vector<std::string> writes;
  for (const auto& call : calls) {
    // rfind with position 0 looks at the start of the string only, which makes it a test for the
    // prefix.
    if (call.rfind("write ", 0) == 0) {
      writes.push_back(call);
    }
  }
  return writes;
}

TEST_F(CentralLogic, RefusedPermissionIsToldBeforeAnyManagerIsMade) {
  const struct {
    Authorization authorization;
    const char* text;
  } cases[] = {
      {Authorization::denied,
       "macOS has not allowed the bridge to use Bluetooth (allow it, or the terminal it runs in, in System Settings "
       "> Privacy & Security > Bluetooth)"},
      {Authorization::restricted,
       "Bluetooth is restricted on this Mac (whoever manages it must allow the bridge to use it)"},
  };
  for (const auto& c : cases) {
    central_ = make_central();
    // Drops the listener left by an earlier case, so that a null pointer below proves no manager
    // was made.
    script_.manager.reset();
    script_.authorization = c.authorization;
    // Twice: a refusal is asked again at every scan, never remembered.
    for (int attempt = 0; attempt < 2; ++attempt) {
      // No state is sent and none is needed: the refusal must end the scan without any event.
      const auto result = run(start_scan([](const BleDevice&, const BleAdvertisement&) { return true; }));
      ASSERT_FALSE(result) << "no failure for " << c.text;
      EXPECT_EQ(result.error().text, c.text);
    }
    // No manager: making one is what would bring the prompt, or end the process.
    EXPECT_EQ(script_.manager, nullptr) << c.text;
  }
  // Allowed in System Settings meanwhile, or not yet asked: the next scan makes the manager.
  for (const auto authorization : {Authorization::allowed, Authorization::not_determined}) {
    central_ = make_central();
    script_.manager.reset();
    script_.authorization = authorization;
    auto scan = start_scan([](const BleDevice&, const BleAdvertisement&) { return true; });
    settle();
    ASSERT_NE(script_.manager, nullptr);
    script_.manager->on_state(State::powered_on);
    settle();
    script_.manager->on_discovered({"PHONE", std::nullopt, {{SERVICE}, std::nullopt}});
    EXPECT_TRUE(ok(run(std::move(scan))));
  }
}

TEST_F(CentralLogic, AHeldWriteIsAskedAgainOnATimerAndSentAnywayWithoutACallback) {
  // No peripheralIsReadyToSendWriteWithoutResponse: in either case.
  const struct {
    int not_ready_polls;
    bool anyway;  // still NO when the wait runs out
  } cases[] = {{3, false}, {1000, true}};
  for (const auto& c : cases) {
    auto connection = connected();
    ASSERT_TRUE(connection);
    script_.calls.clear();
    // connected() may have asked already, and the exact count below must cover this write alone.
    script_.polls = 0;
    script_.not_ready_polls = c.not_ready_polls;
    const auto start = std::chrono::steady_clock::now();
    ok(run(asio::co_spawn(io_, connection->write_without_response(STATUS, "linked"), asio::use_future)));
    // Keeps a write that is not sent from hanging the test: the loop gives up after 5 s and the
    // comparison below then fails.
    const auto limit = start + 5s;
    while (writes_of(script_.calls).empty() && std::chrono::steady_clock::now() < limit) {
      io_.run_for(10ms);
    }
    const auto held = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(writes_of(script_.calls), std::vector<std::string>{std::string{"write "} + STATUS + " linked"});
    if (c.anyway) {
      // Sent without a YES, but only once the wait is over, after asking throughout it.
      EXPECT_GE(held, 1s);
      EXPECT_GE(script_.polls, 10);
    } else {
      // Three NOs, then the YES that lets it go.
      EXPECT_EQ(script_.polls, 4);
    }
    connection->disconnect();
    script_.not_ready_polls = 0;
  }
}

TEST_F(CentralLogic, AWriteHeldWhenTheConnectionGoesIsNeverSent) {
  for (const bool destroyed : {false, true}) {
    auto connection = connected();
    ASSERT_TRUE(connection);
    script_.calls.clear();
    // Enough NOs to keep the write held while the connection is let go.
    script_.not_ready_polls = 1000;
    ok(run(asio::co_spawn(io_, connection->write_without_response(STATUS, "held"), asio::use_future)));
    settle();
    if (destroyed) {
      connection.reset();  // the retry timer still armed
    } else {
      connection->disconnect();
    }
    // A timer can fire only while the loop runs, so without this stretch the empty list would
    // prove nothing.
    io_.run_for(1500ms);
    EXPECT_TRUE(writes_of(script_.calls).empty());
    script_.not_ready_polls = 0;
  }
}

TEST_F(CentralLogic, EachOfTwoSubscriptionsUnderWayHearsItsOwnAnswer) {
  auto connection = connected();
  ASSERT_TRUE(connection);
  std::vector<std::string> values;
  const auto record = [&](std::string_view uuid, Bytes value) { values.push_back(std::string{uuid} + " " + value); };
  auto shot = asio::co_spawn(io_, connection->subscribe(SHOT, record), asio::use_future);
  auto status = asio::co_spawn(io_, connection->subscribe(STATUS, record), asio::use_future);
  settle();
  // The one that started waiting first is answered first.
  script_.peripheral->on_notify_state(SHOT, true, std::nullopt);
  script_.peripheral->on_notify_state(STATUS, false, std::string{"the app refused"});
  settle();
  // Checked before run(), which would wait without end if the answer had gone to the other
  // subscription.
  EXPECT_EQ(shot.wait_for(0s), std::future_status::ready) << "the first subscription missed its answer";
  ok(run(std::move(shot)));
  const auto refused = run(std::move(status));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "could not subscribe to the iPhone app (the app refused)");
  // Only the confirmed subscription hears its characteristic.
  script_.peripheral->on_value(STATUS, "status");
  script_.peripheral->on_value(SHOT, "shot");
  settle();
  EXPECT_EQ(values, std::vector<std::string>{std::string{SHOT} + " shot"});
}

TEST_F(CentralLogic, ACancelledScanEndsAsCancelledAndStopsScanning) {
  asio::cancellation_signal cancel;
  // The slot ties the whole coroutine to the signal. Coroutines started by co_spawn react by
  // default to terminal cancellation only, hence the type emitted below.
  auto scan = asio::co_spawn(io_,
                             central_->scan(
                                 {SERVICE}, [](const BleDevice&, const BleAdvertisement&) { return false; }, 2s),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  settle();
  script_.manager->on_state(State::powered_on);
  settle();
  ASSERT_EQ(script_.calls.back(), "scan");
  cancel.emit(asio::cancellation_type::terminal);
  try {
    // Cancellation arrives as an exception out of the future and not as a failed BleResult, so
    // reaching the next line is itself the failure.
    run(std::move(scan));
    ADD_FAILURE() << "the scan ran on after its cancellation";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  // Scanning must be stopped on this path too, where the coroutine is left by an exception.
  EXPECT_EQ(script_.calls.back(), "stop scan");
}

}  // namespace
}  // namespace lofthaven::platform::cb
