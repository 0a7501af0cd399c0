// bridge --diagnose against the in-process fake central: the outcome of each
// step, the exit status and the lines, with short limits.
#include <chrono>
#include <functional>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "surfaces/diagnose/diagnose.hpp"
#include "tests/support/fake_central.hpp"

namespace lofthaven::test {
namespace {

using namespace std::chrono_literals;

// One row runs one whole diagnosis. The lines are compared as a complete list, so an extra,
// missing or reordered line fails the row as much as a wrong word does.
struct Case {
  const char* what;
  std::function<void(FakePhone&, FakeCentral&)> set_up;
  int status;
  std::vector<std::string> lines;  // every step's time shown as T
};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in{std::regex_replace(text, std::regex{R"(\(\d+\.\d s\))"}, "(T)")};
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

const std::string ADAPTER = "✅ Bluetooth adapter (T): this system tells only when scanning";
// The 0.1 s is the scan_limit of 100ms passed in the loop below, so the two change together.
const std::string SCANNING = "   Scanning for up to 0.1 s; the first phone found is used";
const std::string LISTED = "   phone \"Lofthaven\" (signal unknown)";
const std::string FOUND = "✅ Scan (T): found phone";
const std::string CONNECTED = "✅ Connect, services and characteristics (T)";
const std::string SUBSCRIBED = "✅ Subscribe to shots (T)";
const std::string WRITTEN = "✅ Link-status write (T): {\"port\": 921, \"linked\": false}";
// The 0.3 s is the shot_wait of 300ms passed in the loop below.
const std::string HIT = "   Hit a shot now (waiting up to 0.3 s)";
const std::string DISCONNECTED = "✅ Disconnect (T)";
const std::string PAGE = "   While the bridge runs, its shots are at http://127.0.0.1:8421/dashboard";

// A missing shot alone leaves the status at 0, although its line carries a cross. A failed scan or
// a failed link-status write makes it 1.
TEST(Diagnose, StepsTable) {
  const std::vector<Case> cases = {
      {"a shot from another thread while waiting",
       [](FakePhone& phone, FakeCentral&) {
         phone.on_step = [&phone](const char* step) {
           // on_value is tested first, since an empty handler cannot be called.
           if (std::string{step} == "check" && phone.on_value) {
             // The join makes the delivery finish before the step returns, so the shot comes from
             // a foreign thread yet at a fixed point. "shot" has four characters, hence "4 bytes
             // received".
             std::thread{[handler = phone.on_value] { handler(FakeConnection::SHOT_UUID_TEXT, "shot"); }}.join();
           }
         };
       },
       0,
       {ADAPTER, SCANNING, LISTED, FOUND, CONNECTED, SUBSCRIBED, WRITTEN, HIT, "✅ Shot (T): 4 bytes received",
        DISCONNECTED, PAGE}},
      {"no shot is no failure of the link",
       [](FakePhone&, FakeCentral&) {},
       0,
       {ADAPTER, SCANNING, LISTED, FOUND, CONNECTED, SUBSCRIBED, WRITTEN, HIT,
        "❌ Shot (T): none arrived (fine if no shot was hit)", DISCONNECTED, PAGE}},
      {"the link drops before the write",
       [](FakePhone& phone, FakeCentral&) {
         phone.writes_after_drop = false;
         phone.on_step = [&phone](const char* step) {
           // The link goes down during the subscribe step, whose own line still shows success. The
           // write is the first step to report the loss.
           if (std::string{step} == "subscribe") {
             phone.connected = false;
           }
         };
       },
       1,
       {ADAPTER, SCANNING, LISTED, FOUND, CONNECTED, SUBSCRIBED, "❌ Link-status write (T): not connected", HIT,
        "❌ Shot (T): the link dropped while waiting", DISCONNECTED, PAGE}},
      {"the signal strength, where the system gives one",
       [](FakePhone& phone, FakeCentral&) { phone.rssi = -52; },
       0,
       {ADAPTER, SCANNING, "   phone \"Lofthaven\" -52 dBm", FOUND, CONNECTED, SUBSCRIBED, WRITTEN, HIT,
        "❌ Shot (T): none arrived (fine if no shot was hit)", DISCONNECTED, PAGE}},
      {"no phone",
       [](FakePhone& phone, FakeCentral&) { phone.present = false; },
       1,
       {ADAPTER, SCANNING, "❌ Scan (T): no device advertised the Lofthaven service"}},
      {"scanning fails",
       [](FakePhone&, FakeCentral& central) { central.scan_errors = {"Bluetooth is turned off"}; },
       1,
       {ADAPTER, SCANNING, "❌ Scan (T): Bluetooth is turned off"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh phone and central for each row keep one row's settings and counters out of the next.
    auto phone = std::make_shared<FakePhone>();
    auto central = std::make_shared<FakeCentral>(phone);
    c.set_up(*phone, *central);
    std::ostringstream out;
    Services services;
    services.out = &out;
    services.central = central;
    EXPECT_EQ(startup::run_diagnose(std::move(services), {.scan_limit = 100ms, .shot_wait = 300ms, .link_check = 50ms}),
              c.status);
    EXPECT_EQ(lines_of(out.str()), c.lines);
    // The counts must also match in rows that end at the scan, where no connect line is expected.
    EXPECT_EQ(phone->disconnects, phone->connects);  // a phone connected is let go
  }
}

}  // namespace
}  // namespace lofthaven::test
