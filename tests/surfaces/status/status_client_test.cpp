// The endpoint's client: the record read back exactly as status_json wrote
// it, anything else refused, and the real endpoint read over loopback.
#include "surfaces/status/status_client.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "surfaces/status/status_server.hpp"

namespace lofthaven {
namespace {

// Each snapshot goes through status_json and back through parse_status_json, and equality with the
// original shows that no field is lost or altered on the way. The third snapshot adds characters
// outside ASCII, one of them beyond the 16-bit range, so the simulator's name must survive the
// writer's and the reader's string handling alike.
TEST(StatusClient, ReadsBackWhatTheRecordWrites) {
  StatusSnapshot ready;
  ready.sim = "GSPro";
  ready.sim_found = true;
  ready.ble_connected = true;
  ready.ready = true;
  ready.port = 921;
  ready.shots = 12;
  StatusSnapshot unicode;
  unicode.sim = "Sim \u26F3 \U0001F3CC";
  for (const auto& s : {StatusSnapshot{}, ready, unicode}) {
    SCOPED_TRACE(status_json(s));
    EXPECT_EQ(parse_status_json(status_json(s)), s);
  }
}

TEST(StatusClient, RefusesAnythingButTheWholeRecord) {
  // After three bodies that are no JSON object, each row spoils one thing in an otherwise full
  // record: shots is absent, then sim, simFound, port and shots in turn have a wrong type (1.5 is
  // a number but no count), and the last lacks its closing brace.
  const char* const refused[] = {
      "",
      "not json",
      "[]",
      R"({"running": true, "sim": null, "simFound": false, "bleConnected": false, "ready": false, "port": null})",
      R"({"running": true, "sim": 5, "simFound": false, "bleConnected": false, "ready": false, "port": null, "shots": 0})",
      R"({"running": true, "sim": null, "simFound": "no", "bleConnected": false, "ready": false, "port": null, "shots": 0})",
      R"({"running": true, "sim": null, "simFound": false, "bleConnected": false, "ready": false, "port": "921", "shots": 0})",
      R"({"running": true, "sim": null, "simFound": false, "bleConnected": false, "ready": false, "port": null, "shots": 1.5})",
      R"({"running": true, "sim": null, "simFound": false, "bleConnected": false, "ready": false, "port": null, "shots": 0)",
  };
  for (const char* body : refused) {
    SCOPED_TRACE(body);
    EXPECT_EQ(parse_status_json(body), std::nullopt);
  }
}

TEST(StatusClient, ReadsTheRealEndpointAndNothingWhereNoneListens) {
  StatusRecord record;
  StatusSnapshot s;
  s.sim = "OpenGolfSim";
  s.sim_found = true;
  s.port = 3111;
  s.shots = 3;
  record.publish(s);
  const auto port = start_status_server_with_limits(record, 0, StatusServerLimits{});
  ASSERT_TRUE(port);
  EXPECT_EQ(read_status(*port), s);

  // A port nobody listens on: a freshly closed listener's.
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. Its number has to be read before close(), because
  // local_endpoint() throws on a closed acceptor.
  boost::asio::ip::tcp::acceptor closed{io, {boost::asio::ip::address_v4::loopback(), 0}};
  const auto unused = closed.local_endpoint().port();
  closed.close();
  EXPECT_EQ(read_status(unused), std::nullopt);
}

}  // namespace
}  // namespace lofthaven
