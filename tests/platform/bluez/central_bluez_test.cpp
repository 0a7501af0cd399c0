// The BlueZ central against the BlueZ double on a private bus: what goes over
// D-Bus, in what order, and how failures surface. Central and double share
// one io_context and one thread, as the central shares the engine's.
#include <filesystem>

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/ble.hpp"
#include "engine/constants.hpp"
#include "engine/phone_link.hpp"
#include "engine/services.hpp"
#include "engine/settings.hpp"
#include "platform/bluez/asio_bus/asio_bus.hpp"
#include "platform/bluez/central_bluez.hpp"
#include "platform/central.hpp"
#include "tests/support/private_bus.hpp"
#include "tests/support/wait.hpp"
#include "tools/bluez_double/bluez_double.hpp"

// ASSERT_* returns, which a coroutine cannot.
#define CO_ASSERT_TRUE(condition)             \
  if (!(condition)) {                         \
    ADD_FAILURE() << "expected: " #condition; \
    co_return;                                \
  }

namespace lofthaven {
namespace bluez_double {
void PrintTo(Resolve resolve, std::ostream* os) { *os << (resolve == Resolve::before_reply ? "before" : "after"); }
}  // namespace bluez_double

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using bluez_double::BluezDouble;
using bluez_double::DeviceProfile;
using bluez_double::Resolve;

const std::string UPPER_SERVICE = "12E61727-B41A-436E-A1A4-BF0A6C7EC7BC";

constexpr char NOT_RUNNING[] = "Bluetooth service is not running (start it with: sudo systemctl start bluetooth)";
constexpr char BUSY[] =
    "Bluetooth service is running but did not answer in time (if this keeps happening, restart it with: sudo "
    "systemctl restart bluetooth)";

// Short enough that a daemon which does not answer is met quickly, long
// enough for one that does on a loaded machine.
const platform::BluezSettings SHORT_LIMITS{.call_limit = 2000ms, .resolve_limit = 2000ms};

class Backend : public ::testing::Test {
 protected:
  // Runs `body` on the io_context until it ends; fails the test after 10 s.
  template <typename F>
  void run(F body) {
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(io, body(), [&](std::exception_ptr e) {
      failure = e;
      done = true;
    });
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!done && std::chrono::steady_clock::now() < limit) {
      io.run_for(50ms);
    }
    ASSERT_TRUE(done) << "test body did not finish in time";
    if (failure) {
      std::rethrow_exception(failure);
    }
  }

  asio::awaitable<void> sleep(std::chrono::milliseconds d) {
    asio::steady_timer t{io, d};
    co_await t.async_wait(asio::use_awaitable);
  }

  // Something that must happen during a scan waits for that scan to have
  // started discovery: the daemon has then counted one more start than
  // `starts_before`.
  asio::awaitable<void> scan_started(int starts_before) {
    EXPECT_TRUE(co_await test::co_wait_until([&] { return bluez->discovery_starts() > starts_before; }, 2000ms))
        << "the scan did not start discovery";
  }

  // A scan for the phone, failures included.
  asio::awaitable<BleResult<std::optional<BleDevice>>> try_scan(std::chrono::milliseconds limit = 3000ms) {
    std::vector<std::string> filter{std::string{SERVICE_UUID}};
    co_return co_await central->scan(std::move(filter), &matches_lofthaven, limit);
  }

  // A scan that must not fail: a failure ends the test body with a BleError
  // carrying its text.
  asio::awaitable<std::optional<BleDevice>> scan(std::chrono::milliseconds limit = 3000ms) {
    co_return (co_await try_scan(limit)).value();
  }

  // Finds and connects the one phone; a failure ends the test body with a
  // BleError carrying its text.
  asio::awaitable<std::unique_ptr<BleConnection>> connect_phone() {
    auto found = co_await scan();
    EXPECT_TRUE(found);
    co_return (co_await central->connect(*found)).value();
  }

  // The failure's text, or what the scan gave instead of failing.
  asio::awaitable<std::string> scan_failure(std::chrono::milliseconds limit) {
    const auto scanned = co_await try_scan(limit);
    if (scanned) {
      co_return *scanned ? "(found a phone)" : "(found nothing)";
    }
    co_return scanned.error().text;
  }

  asio::io_context io;
  test::PrivateBus bus;
  std::shared_ptr<BleCentral> central = platform::make_central();
  std::optional<BluezDouble> bluez{std::in_place, io.get_executor(), bus.address()};
  std::string phone;
};

TEST_F(Backend, ScanSetsTheServiceFilterAndNeverTouchesADecoy) {
  const auto decoy = bluez->add_device({"D0:0D:00:00:00:01", "Decoy", {"0000180d-0000-1000-8000-00805f9b34fb"}});
  const auto nameless = bluez->add_device({"D0:0D:00:00:00:02", "", {}});
  run([&]() -> asio::awaitable<void> {
    // The phone turns up during the scan, announced through InterfacesAdded.
    const int starts = bluez->discovery_starts();
    asio::co_spawn(
        io,
        [&, starts]() -> asio::awaitable<void> {
          co_await scan_started(starts);
          phone = bluez->add_device({"F0:0D:00:00:00:01", "", {UPPER_SERVICE}});
        },
        asio::detached);
    auto found = co_await scan();
    CO_ASSERT_TRUE(found);
    EXPECT_EQ(found->id, phone);
    EXPECT_EQ(bluez->filter_uuids(), std::vector<std::string>{std::string{SERVICE_UUID}});
    EXPECT_EQ(bluez->filter_transport(), "le");
    auto connection = (co_await central->connect(*found)).value();
    connection->disconnect();
    EXPECT_TRUE(co_await test::co_wait_until(
        [&] { return !bluez->discovering() && bluez->disconnect_calls(phone) == 1; }, 2000ms));
  });
  EXPECT_EQ(bluez->connect_calls(decoy), 0);
  EXPECT_EQ(bluez->connect_calls(nameless), 0);
  EXPECT_EQ(bluez->connect_calls(phone), 1);
}

TEST_F(Backend, ANameArrivingByPropertiesChangedIsMatched) {
  const auto device = bluez->add_device({"F0:0D:00:00:00:02", "", {}});
  run([&]() -> asio::awaitable<void> {
    const int starts = bluez->discovery_starts();
    asio::co_spawn(
        io,
        [&, starts]() -> asio::awaitable<void> {
          co_await scan_started(starts);
          bluez->set_name(device, "Lofthaven");
        },
        asio::detached);
    auto found = co_await scan();
    CO_ASSERT_TRUE(found);
    EXPECT_EQ(found->id, device);
  });
}

TEST_F(Backend, AScanThatFindsNothingEndsAtItsLimit) {
  bluez->add_device({"D0:0D:00:00:00:03", "lofthaven", {}});
  run([&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    auto found = co_await scan(300ms);
    EXPECT_FALSE(found);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_TRUE(co_await test::co_wait_until([&] { return !bluez->discovering(); }, 2000ms));
  });
}

// BlueZ lists the devices it remembers whether or not they are anywhere
// near: only an advertisement heard during the scan makes a candidate.
TEST_F(Backend, ARememberedPhoneIsFoundOnlyOnceItAdvertises) {
  phone = bluez->remember_device({"F0:0D:00:00:00:10", "Lofthaven", {std::string{SERVICE_UUID}}});
  run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await scan(500ms)) << "a silent phone was found";
    const int starts = bluez->discovery_starts();
    asio::co_spawn(
        io,
        [&, starts]() -> asio::awaitable<void> {
          co_await scan_started(starts);
          bluez->set_advertising(phone, true);
        },
        asio::detached);
    auto found = co_await scan();
    CO_ASSERT_TRUE(found);
    EXPECT_EQ(found->id, phone);
  });
  EXPECT_EQ(bluez->connect_calls(phone), 0);
}

// The RSSI that BlueZ invalidates as the last scan's discovery stops
// reaches the next scan: it tells of no advertisement.
TEST_F(Backend, APhoneThatFellSilentAfterAScanIsNotFoundByTheNext) {
  phone = bluez->add_device({"F0:0D:00:00:00:11", "Lofthaven", {std::string{SERVICE_UUID}}});
  run([&]() -> asio::awaitable<void> {
    auto found = co_await scan();
    CO_ASSERT_TRUE(found);
    bluez->set_advertising(phone, false);
    EXPECT_FALSE(co_await scan(500ms));
  });
}

TEST_F(Backend, APhoneBackUnderANewAddressIsFoundNotItsOldEntry) {
  const auto old_entry = bluez->remember_device({"A0:0D:00:00:00:12", "Lofthaven", {std::string{SERVICE_UUID}}});
  phone = bluez->add_device({"F0:0D:00:00:00:12", "Lofthaven", {std::string{SERVICE_UUID}}});
  run([&]() -> asio::awaitable<void> {
    auto found = co_await scan();
    CO_ASSERT_TRUE(found);
    EXPECT_EQ(found->id, phone);
  });
  EXPECT_EQ(bluez->connect_calls(old_entry), 0);
}

// Another program (the system's Bluetooth panel) keeps discovery running
// without a filter, so the phone was reported before the scan began, and the
// merged, unfiltered discovery never reports a phone lying still again,
// DuplicateData or not. A phone it remembers but does not hear still never
// counts.
TEST_F(Backend, APhoneAlreadyReportedToAnotherClientsDiscoveryIsFound) {
  bluez->hold_discovery(true);
  const auto silent = bluez->remember_device({"A0:0D:00:00:00:13", "Lofthaven", {std::string{SERVICE_UUID}}});
  run([&]() -> asio::awaitable<void> {
    EXPECT_FALSE(co_await scan(500ms)) << "a remembered, silent phone was found";
    phone = bluez->add_device({"F0:0D:00:00:00:13", "Lofthaven", {std::string{SERVICE_UUID}}});
    // The report must have crossed the bus before the scan begins. Nothing
    // this side of the bus tells when it has, so the wait is a fixed one.
    co_await sleep(200ms);
    auto found = co_await scan();
    CO_ASSERT_TRUE(found);
    EXPECT_EQ(found->id, phone);
    EXPECT_TRUE(bluez->filter_duplicate_data());
  });
  EXPECT_EQ(bluez->connect_calls(silent), 0);
}

// An older BlueZ that does not know DuplicateData refuses the whole filter;
// the scan sets it again without that key and finds the phone.
TEST_F(Backend, AnOlderDaemonWithoutDuplicateDataStillScansWithTheServiceFilter) {
  bluez->refuse_filter_key("DuplicateData");
  phone = bluez->add_device({"F0:0D:00:00:00:14", "Lofthaven", {std::string{SERVICE_UUID}}});
  run([&]() -> asio::awaitable<void> {
    auto found = co_await scan();
    CO_ASSERT_TRUE(found);
    EXPECT_EQ(found->id, phone);
  });
  EXPECT_EQ(bluez->filter_uuids(), std::vector<std::string>{std::string{SERVICE_UUID}});
  EXPECT_FALSE(bluez->filter_duplicate_data());
}

// 127 is the controller's "no RSSI available", never a reading.
TEST_F(Backend, AnRssiIsReportedOnlyWhereTheControllerHasOne) {
  phone = bluez->add_device({"F0:0D:00:00:00:15", "Lofthaven", {std::string{SERVICE_UUID}}});
  const std::pair<std::int16_t, std::optional<int>> cases[] = {{-61, -61}, {127, std::nullopt}};
  for (const auto& [reported, expected] : cases) {
    SCOPED_TRACE(reported);
    bluez->set_rssi(phone, reported);
    run([&]() -> asio::awaitable<void> {
      std::optional<int> seen;
      std::vector<std::string> filter{std::string{SERVICE_UUID}};
      auto found = (co_await central->scan(
                        std::move(filter),
                        [&](const BleDevice& device, const BleAdvertisement& adv) {
                          seen = adv.rssi;
                          return matches_lofthaven(device, adv);
                        },
                        3000ms))
                       .value();
      CO_ASSERT_TRUE(found);
      EXPECT_EQ(seen, expected);
    });
  }
}

// The daemon mostly brings the link up without signalling Connected (the ATT
// channel came up first); the Connect reply is what says it is up. It is up
// until the daemon says it is down, and then at once.
TEST_F(Backend, TheConnectReplyMeansConnectedWithOrWithoutAConnectedSignal) {
  phone = bluez->add_device({"F0:0D:00:00:00:16", "Lofthaven", {std::string{SERVICE_UUID}}});
  for (const bool announced : {false, true}) {
    for (const auto resolve : {Resolve::before_reply, Resolve::after_reply}) {
      SCOPED_TRACE(std::string{announced ? "announced" : "silent"} +
                   (resolve == Resolve::before_reply ? ", resolved before the reply" : ", resolved after it"));
      bluez->announce_connected(announced);
      bluez->set_resolve(resolve);
      const int connects = bluez->connect_calls(phone);
      const int disconnects = bluez->disconnect_calls(phone);
      run([&]() -> asio::awaitable<void> {
        auto connection = co_await connect_phone();
        EXPECT_TRUE(connection->is_connected());
        co_await sleep(200ms);  // nothing more comes from the daemon, and nothing changes
        EXPECT_TRUE(connection->is_connected());
        EXPECT_EQ(bluez->disconnect_calls(phone), disconnects);
        (co_await connection->subscribe(std::string{SHOT_UUID}, [](std::string_view, Bytes) {})).value();
        EXPECT_TRUE(bluez->notifying(phone));
        bluez->drop_link(phone);
        EXPECT_TRUE(co_await test::co_wait_until([&] { return !connection->is_connected(); }, 1000ms));
        connection->disconnect();
        // The Disconnect is sent without waiting for its reply: the next
        // round counts from once the daemon has had it.
        EXPECT_TRUE(
            co_await test::co_wait_until([&] { return bluez->disconnect_calls(phone) == disconnects + 1; }, 1000ms));
      });
      EXPECT_EQ(bluez->connect_calls(phone), connects + 1);
    }
  }
}

class Resolving : public Backend, public ::testing::WithParamInterface<Resolve> {};

TEST_P(Resolving, WritesAreCommandsAndNotificationsArriveWholeAndInOrder) {
  bluez->set_resolve(GetParam());
  phone = bluez->add_device({"F0:0D:00:00:00:03", "Lofthaven", {std::string{SERVICE_UUID}}});
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await connect_phone();
    std::vector<Bytes> received;
    (co_await connection->subscribe(std::string{SHOT_UUID}, [&](std::string_view uuid, Bytes value) {
      EXPECT_EQ(uuid, SHOT_UUID);
      received.push_back(std::move(value));
    })).value();
    EXPECT_TRUE(bluez->notifying(phone));

    const auto message = link_status_message(921, true);
    (co_await connection->write_without_response(std::string{STATUS_UUID}, message)).value();
    const auto writes = bluez->writes(phone);
    EXPECT_EQ(writes.size(), 1U);
    if (!writes.empty()) {
      EXPECT_EQ(writes[0].characteristic, STATUS_UUID);
      EXPECT_EQ(writes[0].value, R"({"port": 921, "linked": true})");
      EXPECT_EQ(writes[0].options, (std::map<std::string, std::string>{{"type", "command"}}));
    }

    std::vector<Bytes> sent;
    for (int i = 0; i < 20; ++i) {
      Bytes shot = "{\"shot\": " + std::to_string(i) + "}";
      shot.push_back('\0');
      shot.push_back(static_cast<char>(0xff));
      if (i == 7) {
        shot.append(400, 'x');  // longer than one ATT packet would carry
      }
      sent.push_back(shot);
      EXPECT_TRUE(bluez->notify(phone, shot));
    }
    EXPECT_TRUE(co_await test::co_wait_until([&] { return received.size() >= sent.size(); }, 2000ms));
    EXPECT_EQ(received, sent);
    EXPECT_TRUE(connection->is_connected());
    connection->disconnect();
  });
}

INSTANTIATE_TEST_SUITE_P(ServicesResolved, Resolving, ::testing::Values(Resolve::before_reply, Resolve::after_reply),
                         [](const auto& test_case) {
                           return test_case.param == Resolve::before_reply ? "BeforeConnectReply" : "AfterConnectReply";
                         });

TEST_F(Backend, LinkLossIsNoticedAtOnceAndNothingIsDeliveredAfterDisconnect) {
  phone = bluez->add_device({"F0:0D:00:00:00:04", "Lofthaven", {}});
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await connect_phone();
    int calls = 0;
    (co_await connection->subscribe(std::string{SHOT_UUID}, [&](std::string_view, Bytes) { ++calls; })).value();
    EXPECT_TRUE(connection->is_connected());
    bluez->drop_link(phone);
    // The engine checks once a second; the central must know by then.
    EXPECT_TRUE(co_await test::co_wait_until([&] { return !connection->is_connected(); }, 1000ms));
    EXPECT_EQ(bluez->disconnect_calls(phone), 0);
    connection->disconnect();
    EXPECT_EQ(calls, 0);
  });
}

TEST_F(Backend, ConnectFailingIsAnError) {
  phone = bluez->add_device({"F0:0D:00:00:00:05", "Lofthaven", {}});
  bluez->fail_connect("org.bluez.Error.Failed");
  run([&]() -> asio::awaitable<void> {
    auto found = co_await scan();
    CO_ASSERT_TRUE(found);
    const auto connected = co_await central->connect(*found);
    CO_ASSERT_TRUE(!connected);
    EXPECT_EQ(connected.error().text, "could not connect to the iPhone (Connection Failed)");
  });
  EXPECT_EQ(bluez->connect_calls(phone), 1);
}

// What goes wrong on a connection comes back as a failure the golfer can
// read, for a subscription and a write alike, and nothing reaches the phone.
TEST_F(Backend, ConnectionFailuresCarryTheirText) {
  phone = bluez->add_device({"F0:0D:00:00:00:07", "Lofthaven", {std::string{SERVICE_UUID}}});
  const std::string unknown = "0000feed-0000-1000-8000-00805f9b34fb";
  struct Case {
    const char* name;
    bool service_gone;
    std::string uuid;
    std::string text;
  };
  const Case cases[] = {
      {"a characteristic the phone lacks", false, unknown, "the iPhone app does not offer characteristic " + unknown},
      {"the service gone", true, std::string{STATUS_UUID}, NOT_RUNNING},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&]() -> asio::awaitable<void> {
      auto connection = co_await connect_phone();
      if (c.service_gone) {
        bluez->vanish();
        CO_ASSERT_TRUE(co_await test::co_wait_until([&] { return !connection->is_connected(); }, 1000ms));
      }
      const auto subscribed = co_await connection->subscribe(c.uuid, [](std::string_view, Bytes) {});
      CO_ASSERT_TRUE(!subscribed);
      EXPECT_EQ(subscribed.error().text, c.text);
      const auto written = co_await connection->write_without_response(c.uuid, "{}");
      CO_ASSERT_TRUE(!written);
      EXPECT_EQ(written.error().text, c.text);
      connection->disconnect();
    });
    EXPECT_FALSE(bluez->notifying(phone));
    EXPECT_TRUE(bluez->writes(phone).empty());
    bluez->come_back();
  }
}

TEST_F(Backend, TheServiceVanishingEndsTheConnection) {
  phone = bluez->add_device({"F0:0D:00:00:00:06", "Lofthaven", {}});
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await connect_phone();
    EXPECT_TRUE(connection->is_connected());
    bluez->vanish();
    EXPECT_TRUE(co_await test::co_wait_until([&] { return !connection->is_connected(); }, 1000ms));
    connection->disconnect();
  });
}

// The scan and the connection wait for the bus through a Waiter: it must
// hear of every dispatch round, also one that came while its coroutine was
// busy elsewhere, hear of it once, keep its deadline, and end with
// operation_aborted when cancelled.
TEST_F(Backend, AWaiterHearsEveryDispatchRoundOnceAndKeepsItsDeadline) {
  auto connection = sdbus::createSessionBusConnectionWithAddress(bus.address());
  auto pump = platform::dbus::AsioBus::start(io.get_executor(), *connection);
  run([&]() -> asio::awaitable<void> {
    co_await sleep(200ms);  // the bus daemon's greeting dispatched
    platform::dbus::AsioBus::Waiter waiter{*pump};
    const auto soon = [] { return std::chrono::steady_clock::now() + 100ms; };
    const auto late = [] { return std::chrono::steady_clock::now() + 5s; };
    EXPECT_FALSE(co_await waiter.wait(soon())) << "woken with nothing dispatched";
    pump->notify_waiters();  // while nobody waits
    EXPECT_TRUE(co_await waiter.wait(late())) << "a round before the wait was missed";
    EXPECT_FALSE(co_await waiter.wait(soon())) << "one round heard twice";
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await sleep(50ms);
          pump->notify_waiters();
        },
        asio::detached);
    EXPECT_TRUE(co_await waiter.wait(late())) << "a round during the wait was missed";

    asio::cancellation_signal cancel;
    std::exception_ptr ended;
    bool done = false;
    asio::co_spawn(io, waiter.wait(late()),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, bool) {
                     ended = e;
                     done = true;
                   }));
    co_await sleep(50ms);
    cancel.emit(asio::cancellation_type::all);
    CO_ASSERT_TRUE(co_await test::co_wait_until([&] { return done; }, 2000ms));
    CO_ASSERT_TRUE(ended);
    try {
      std::rethrow_exception(ended);
    } catch (const boost::system::system_error& e) {
      EXPECT_EQ(e.code(), asio::error::operation_aborted);
    }
  });
  pump->close();
}

// Scan errors must tell the golfer what to do.
class ScanErrors;
struct ScanFailure {
  const char* name;
  void (*arrange)(ScanErrors&);
  const char* text;
  friend void PrintTo(const ScanFailure& failure, std::ostream* os) { *os << failure.name; }
};

class ScanErrors : public Backend, public ::testing::WithParamInterface<ScanFailure> {
 public:
  void arrange() { GetParam().arrange(*this); }
  void vanish() { bluez->vanish(); }
  void busy() { bluez->busy_for(2000ms); }
  void power_off() { bluez->set_powered(false); }
  void no_adapter() { bluez->remove_adapter(); }
  void not_authorized() { bluez->fail_discovery("org.bluez.Error.NotAuthorized"); }
  void no_service() { bluez.reset(); }
  void no_bus() {
    bluez.reset();
    bus.stop();
  }
};

TEST_P(ScanErrors, CarryAnActionableText) {
  arrange();
  run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await scan_failure(500ms), GetParam().text); });
}

INSTANTIATE_TEST_SUITE_P(
    Central, ScanErrors,
    ::testing::Values(
        ScanFailure{"ServiceAbsent", [](ScanErrors& fixture) { fixture.no_service(); }, NOT_RUNNING},
        ScanFailure{"ServiceLeftTheBus", [](ScanErrors& fixture) { fixture.vanish(); }, NOT_RUNNING},
        ScanFailure{"NoBusAtAll", [](ScanErrors& fixture) { fixture.no_bus(); }, NOT_RUNNING},
        ScanFailure{"ServiceRunningButBusy", [](ScanErrors& fixture) { fixture.busy(); }, BUSY},
        ScanFailure{"PoweredOff", [](ScanErrors& fixture) { fixture.power_off(); },
                    "the Bluetooth adapter is powered off (turn Bluetooth on)"},
        ScanFailure{"NoAdapter", [](ScanErrors& fixture) { fixture.no_adapter(); },
                    "no Bluetooth adapter found (plug one in or enable Bluetooth in the system settings)"},
        ScanFailure{"PermissionDenied", [](ScanErrors& fixture) { fixture.not_authorized(); },
                    "permission denied for Bluetooth (run the bridge as a user allowed to use Bluetooth)"}),
    [](const auto& test_case) { return std::string{test_case.param.name}; });

// The bus's socket file, from the private bus's "unix:path=...,guid=..." address.
std::string socket_file(const std::string& address) {
  const auto start = address.find("path=") + 5;
  return address.substr(start, address.find(',', start) - start);
}

// Every byte %-escaped, as a D-Bus address may carry it.
std::string escaped(const std::string& text) {
  std::string out;
  for (const char c : text) {
    constexpr char HEX[] = "0123456789abcdef";
    const auto byte = static_cast<unsigned char>(c);
    out += '%';
    out += HEX[byte >> 4];
    out += HEX[byte & 15];
  }
  return out;
}

// A bus whose socket is missing is told at once, without asking sd-bus; the
// address is read afresh every time, in whatever form it is written.
TEST_F(Backend, TheBusSocketIsLookedForAtEveryScanWhateverTheAddressForm) {
  phone = bluez->add_device({"F0:0D:00:00:00:30", "Lofthaven", {std::string{SERVICE_UUID}}});
  const auto file = socket_file(bus.address());
  struct Case {
    std::string address;
    bool moved_away;
    const char* error;  // null: the phone is found
  };
  const Case cases[] = {
      {"unix:path=" + file, true, NOT_RUNNING},
      {"unix:path=" + file, false, nullptr},  // back again: the next scan uses it
      {"unix:path=" + escaped(file) + bus.address().substr(bus.address().find(',')), false, nullptr},
      {"unix:path=" + escaped(file + "-gone"), false, NOT_RUNNING},
      {"unix:path=" + file + "-gone;unix:path=" + file, false, nullptr},  // the second one answers
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + (c.moved_away ? " (moved away)" : ""));
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", c.address.c_str(), 1);
    if (c.moved_away) {
      std::filesystem::rename(file, file + ".away");
    }
    run([&]() -> asio::awaitable<void> {
      EXPECT_EQ(co_await scan_failure(3000ms), c.error != nullptr ? c.error : "(found a phone)");
    });
    if (c.moved_away) {
      std::filesystem::rename(file + ".away", file);
    }
    central = platform::make_central();  // a bus opened by one case is not the next one's
  }
}

// A call left unanswered by a daemon that then leaves the bus is the
// daemon's absence, not its slowness.
TEST_F(Backend, ADaemonThatLeavesWhileACallWaitsIsNotRunning) {
  run([&]() -> asio::awaitable<void> {
    bluez->busy_for(3000ms);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await sleep(300ms);
          bluez->vanish();
        },
        asio::detached);
    EXPECT_EQ(co_await scan_failure(2000ms), NOT_RUNNING);
  });
}

// Stopped, or restarted and so no longer discovering for this scan.
TEST_F(Backend, TheServiceLeavingOrRestartingDuringAScanFailsIt) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "restarted" : "stopped");
    run([&]() -> asio::awaitable<void> {
      const int starts = bluez->discovery_starts();
      asio::co_spawn(
          io,
          [&, starts]() -> asio::awaitable<void> {
            co_await scan_started(starts);
            bluez->vanish();
            if (restart) {
              bluez->come_back();
            }
          },
          asio::detached);
      EXPECT_EQ(co_await scan_failure(3000ms), NOT_RUNNING);
    });
    bluez->come_back();
  }
}

// The daemon's failure modes around a phone connection, one row each: the
// connection ends (or never starts) with an error the engine turns into the
// end of a pass, BlueZ is told to let the link go, and once the daemon is
// well again the next scan finds the phone, which connects, with its GATT
// objects under new paths, and delivers shots.
class DaemonFaults;
struct DaemonFault {
  const char* name;
  void (*before)(DaemonFaults&);   // arranged before connecting; may be null
  void (*strike)(DaemonFaults&);   // once the link is up; may be null
  bool while_connecting;           // strike before connect() has returned
  const char* connect_error;       // connect() fails with this; CANCELLED: it is cancelled
  const char* scan_error;          // a scan right after letting go fails with this; null: none tried
  void (*recover)(DaemonFaults&);  // may be null
  friend void PrintTo(const DaemonFault& fault, std::ostream* os) { *os << fault.name; }
};

constexpr char CANCELLED[] = "cancelled";
constexpr char NO_ADAPTER_TEXT[] =
    "no Bluetooth adapter found (plug one in or enable Bluetooth in the system settings)";

class DaemonFaults : public Backend, public ::testing::WithParamInterface<DaemonFault> {
 public:
  DaemonFaults() { central = platform::make_bluez_central(SHORT_LIMITS); }
  using Backend::bluez;
  using Backend::phone;
  asio::cancellation_signal cancel;

  // The scan right after letting go, where the row names its failure.
  asio::awaitable<void> scan_fails() {
    if (GetParam().scan_error == nullptr) {
      co_return;
    }
    EXPECT_EQ(co_await scan_failure(500ms), GetParam().scan_error);
  }
};

TEST_P(DaemonFaults, EndTheConnectionLetTheLinkGoAndTheNextScanRecovers) {
  const auto& fault = GetParam();
  phone = bluez->add_device({"F0:0D:00:00:00:20", "Lofthaven", {std::string{SERVICE_UUID}}});
  run([&]() -> asio::awaitable<void> {
    auto found = co_await scan();
    CO_ASSERT_TRUE(found);
    if (fault.before != nullptr) {
      fault.before(*this);
    }
    std::string first_shot_path;
    if (fault.while_connecting) {
      bool done = false;
      std::exception_ptr error;
      BleResult<std::unique_ptr<BleConnection>> connected;
      asio::co_spawn(io, central->connect(*found),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, auto result) {
                       error = e;
                       connected = std::move(result);
                       done = true;
                     }));
      if (fault.strike != nullptr) {
        CO_ASSERT_TRUE(co_await test::co_wait_until([&] { return bluez->connected(phone); }, 2000ms));
        fault.strike(*this);
      }
      CO_ASSERT_TRUE(co_await test::co_wait_until([&] { return done; }, 5000ms));
      std::string ended_with;  // the failure's text, or CANCELLED
      if (error) {
        try {
          std::rethrow_exception(error);
        } catch (const boost::system::system_error& e) {
          EXPECT_EQ(e.code(), asio::error::operation_aborted);
          ended_with = CANCELLED;
        }
      } else {
        CO_ASSERT_TRUE(!connected);
        ended_with = connected.error().text;
      }
      EXPECT_EQ(ended_with, fault.connect_error);
      // Let go however it ended: BlueZ is told, and the link is down.
      EXPECT_TRUE(co_await test::co_wait_until([&] { return bluez->disconnect_calls(phone) == 1; }, 2000ms));
      EXPECT_FALSE(bluez->connected(phone));
      co_await scan_fails();
    } else {
      auto connection = (co_await central->connect(*found)).value();
      (co_await connection->subscribe(std::string{SHOT_UUID}, [](std::string_view, Bytes) {})).value();
      first_shot_path = bluez->shot_path(phone);
      fault.strike(*this);
      EXPECT_TRUE(co_await test::co_wait_until([&] { return !connection->is_connected(); }, 1000ms));
      connection->disconnect();
      co_await scan_fails();
    }
    if (fault.recover != nullptr) {
      fault.recover(*this);
    }

    found = co_await scan();
    CO_ASSERT_TRUE(found);
    auto connection = (co_await central->connect(*found)).value();
    std::vector<Bytes> received;
    (co_await connection->subscribe(std::string{SHOT_UUID}, [&](std::string_view, Bytes value) {
      received.push_back(std::move(value));
    })).value();
    EXPECT_NE(bluez->shot_path(phone), first_shot_path);
    EXPECT_TRUE(bluez->notify(phone, "shot after the fault"));
    EXPECT_TRUE(co_await test::co_wait_until([&] { return !received.empty(); }, 2000ms));
    EXPECT_EQ(received, std::vector<Bytes>{"shot after the fault"});
    connection->disconnect();
  });
}

INSTANTIATE_TEST_SUITE_P(
    Central, DaemonFaults,
    ::testing::Values(
        DaemonFault{"ConnectAbortedByLocal",
                    [](DaemonFaults& fixture) {
                      fixture.bluez->fail_connect("org.bluez.Error.Failed", "le-connection-abort-by-local", 300ms);
                    },
                    nullptr, true, "could not connect to the iPhone (le-connection-abort-by-local)", nullptr,
                    [](DaemonFaults& fixture) { fixture.bluez->fail_connect(""); }},
        DaemonFault{"ConnectInProgress",
                    [](DaemonFaults& fixture) {
                      fixture.bluez->fail_connect("org.bluez.Error.InProgress", "In Progress", 300ms);
                    },
                    nullptr, true, "could not connect to the iPhone (In Progress)", nullptr,
                    [](DaemonFaults& fixture) { fixture.bluez->fail_connect(""); }},
        DaemonFault{"LinkLostWhileResolvingServices",
                    [](DaemonFaults& fixture) { fixture.bluez->set_resolve(Resolve::never); },
                    [](DaemonFaults& fixture) { fixture.bluez->drop_link(fixture.phone); }, true,
                    "the iPhone disconnected while connecting", nullptr,
                    [](DaemonFaults& fixture) { fixture.bluez->set_resolve(Resolve::before_reply); }},
        DaemonFault{"CancelledWhileResolvingServices",
                    [](DaemonFaults& fixture) { fixture.bluez->set_resolve(Resolve::never); },
                    [](DaemonFaults& fixture) { fixture.cancel.emit(asio::cancellation_type::all); }, true, CANCELLED,
                    nullptr, [](DaemonFaults& fixture) { fixture.bluez->set_resolve(Resolve::before_reply); }},
        // The daemon answers a Connect later than the central waits: the
        // central says so, and its Disconnect cancels the attempt.
        DaemonFault{"ConnectUnansweredInTime",
                    [](DaemonFaults& fixture) { fixture.bluez->delay_connect(SHORT_LIMITS.call_limit * 2); }, nullptr,
                    true, BUSY, nullptr, [](DaemonFaults& fixture) { fixture.bluez->delay_connect({}); }},
        // A Disconnect sent while connecting left the daemon answering
        // nothing for a while: the next scan says it is busy, not missing.
        DaemonFault{"BusyAfterADisconnectWhileResolvingServices",
                    [](DaemonFaults& fixture) {
                      fixture.bluez->set_resolve(Resolve::never);
                      fixture.bluez->busy_after_disconnect_while_connecting(1000ms);
                    },
                    [](DaemonFaults& fixture) { fixture.cancel.emit(asio::cancellation_type::all); }, true, CANCELLED,
                    BUSY,
                    [](DaemonFaults& fixture) {
                      fixture.bluez->set_resolve(Resolve::before_reply);
                      fixture.bluez->busy_after_disconnect_while_connecting({});
                    }},
        DaemonFault{"DaemonRestartedWhileConnected", nullptr,
                    [](DaemonFaults& fixture) {
                      fixture.bluez->vanish();
                      fixture.bluez->come_back();
                    },
                    false, nullptr, nullptr, nullptr},
        DaemonFault{"DaemonStoppedWhileConnected", nullptr, [](DaemonFaults& fixture) { fixture.bluez->vanish(); },
                    false, nullptr, NOT_RUNNING, [](DaemonFaults& fixture) { fixture.bluez->come_back(); }},
        DaemonFault{"AdapterUnpluggedWhileConnected", nullptr,
                    [](DaemonFaults& fixture) { fixture.bluez->remove_adapter(); }, false, nullptr, NO_ADAPTER_TEXT,
                    [](DaemonFaults& fixture) { fixture.bluez->restore_adapter(); }}),
    [](const auto& test_case) { return std::string{test_case.param.name}; });

}  // namespace
}  // namespace lofthaven
