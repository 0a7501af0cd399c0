// A real browser reads the status endpoint from a page on another origin:
// one plain GET and one that needs a preflight. Only the page on the origin
// named as the product's also reads the shot history.
//
// Usage: status_browser_tests <chromium> <page.html>  (then GoogleTest flags)
#include <unistd.h>

#include <array>
#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "surfaces/status/status_server.hpp"
#include "tests/support/child_process.hpp"
#include "tests/surfaces/status/endpoint_support.hpp"

namespace lofthaven {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

std::string g_chromium;   // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
std::string g_page_file;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)

// Serves one page at "/" (any query) and 404 for everything else, from its
// own origin on loopback, on a thread of its own.
class PageServer {
 public:
  explicit PageServer(std::string page) : page_{std::move(page)} {
    const tcp::endpoint endpoint{asio::ip::address_v4::loopback(), 0};
    acceptor_.open(endpoint.protocol());
    acceptor_.bind(endpoint);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    asio::co_spawn(io_, serve(), asio::detached);
    thread_ = std::thread{[this] { io_.run(); }};
  }
  PageServer(const PageServer&) = delete;
  PageServer& operator=(const PageServer&) = delete;
  ~PageServer() {
    io_.stop();
    thread_.join();
  }
  [[nodiscard]] std::uint16_t port() const { return port_; }

 private:
  asio::awaitable<void> serve() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(io_, answer(std::move(socket)), asio::detached);
    }
  }
  asio::awaitable<void> answer(tcp::socket socket) {
    asio::streambuf request;
    co_await asio::async_read_until(socket, request, "\r\n\r\n", asio::use_awaitable);
    std::istream lines{&request};
    std::string method;
    std::string target;
    lines >> method >> target;
    std::string response;
    if (method == "GET" && (target == "/" || target.starts_with("/?"))) {
      response = "HTTP/1.0 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                 std::to_string(page_.size()) + "\r\n\r\n" + page_;
    } else {
      response = "HTTP/1.0 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    }
    co_await asio::async_write(socket, asio::buffer(response), asio::use_awaitable);
  }

  std::string page_;
  asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

// Runs `argv` with its output to `out_file` and its errors discarded; kills
// it if it is not done within `limit`. Returns its exit status, or -1.
int run_program(const std::vector<std::string>& argv, const std::string& out_file, std::chrono::seconds limit) {
  test::ChildProcess program{argv, out_file};
  if (!program.started()) {
    return -1;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!program.exited()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return -1;  // killed on the way out
    }
    std::this_thread::sleep_for(50ms);
  }
  return WIFEXITED(program.status()) ? WEXITSTATUS(program.status()) : -1;
}

// The text of the element with `id` in a dumped DOM.
std::string element_text(const std::string& dom, const std::string& id) {
  const auto open = dom.find("id=\"" + id + "\">");
  if (open == std::string::npos) {
    return {};
  }
  const auto start = dom.find('>', open) + 1;
  return dom.substr(start, dom.find('<', start) - start);
}

// The record a relaying bridge publishes, with one accepted shot.
void publish_relaying(StatusRecord& record) {
  StatusSnapshot relaying;
  relaying.sim = "OpenGolfSim";
  relaying.sim_found = true;
  relaying.ble_connected = true;
  relaying.ready = true;
  relaying.port = 3111;
  relaying.shots = 42;
  record.publish(relaying);
  record.add_shot({42, std::chrono::system_clock::time_point{std::chrono::milliseconds{1797334895123}}, "OpenGolfSim",
                   120, ShotResult{ShotOutcome::accepted, std::nullopt, std::nullopt, 182.44, 194.4}});
}

// What the page wrote: the HTTP status, then the body as the browser parsed it.
const std::string RELAYING_STATUS =
    R"(200 {"running":true,"sim":"OpenGolfSim","simFound":true,"bleConnected":true,"ready":true,"port":3111,"shots":42})";
const std::string RELAYING_SHOTS =
    R"(200 {"shots":[{"number":42,"time":"2026-12-15T11:41:35.123Z","sim":"OpenGolfSim","bytes":120,)"
    R"("outcome":"accepted","code":null,"message":null,"carry":182.44,"total":194.4,"ball":null}]})";
// What a page that may not read an answer sees of it.
const std::string REFUSED = "failed: TypeError: Failed to fetch";

// The page DOM after headless Chromium has loaded `url` and run its script.
std::string dom_after_loading(const std::string& url) {
  const auto profile = std::filesystem::temp_directory_path() / ("lofthaven-chromium-" + std::to_string(getpid()));
  std::filesystem::remove_all(profile);
  std::filesystem::create_directories(profile);
  const auto dom_file = profile / "dom.html";
  const int status =
      run_program({g_chromium, "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
                   "--disable-background-networking", "--disable-component-update", "--disable-sync",
                   "--user-data-dir=" + (profile / "data").string(), "--virtual-time-budget=10000", "--dump-dom", url},
                  dom_file.string(), 90s);
  std::string dom = test::read_file(dom_file);
  std::filesystem::remove_all(profile);
  EXPECT_EQ(status, 0) << dom;
  return dom;
}

std::string page_address(const PageServer& origin, std::uint16_t endpoint_port) {
  return "http://127.0.0.1:" + std::to_string(origin.port()) + "/?port=" + std::to_string(endpoint_port);
}

TEST(StatusEndpointBrowser, PageOnAnotherOriginReadsTheStatus) {
  static StatusRecord& record = test::lasting_record();
  publish_relaying(record);
  const auto port = start_status_server_with_limits(record, 0, {});
  ASSERT_TRUE(port);

  const std::string page = test::read_file(g_page_file);
  ASSERT_FALSE(page.empty()) << g_page_file;
  const PageServer origin{page};
  const std::string dom = dom_after_loading(page_address(origin, *port));

  EXPECT_EQ(element_text(dom, "plain"), RELAYING_STATUS) << dom;
  EXPECT_EQ(element_text(dom, "preflighted"), RELAYING_STATUS) << dom;
  EXPECT_EQ(element_text(dom, "shots"), REFUSED) << dom;  // not the product's page
}

// The same page from two origins on this computer: the one named as the
// product's reads the shot history, the other reads only the status.
TEST(StatusEndpointBrowser, OnlyTheProductPageReadsTheShots) {
  static StatusRecord& record = test::lasting_record();
  publish_relaying(record);
  const std::string page = test::read_file(g_page_file);
  ASSERT_FALSE(page.empty()) << g_page_file;
  const PageServer product{page};
  const PageServer other{page};
  const auto port = start_status_server_with_limits(
      record, 0, {}, EndpointSettings{"http://127.0.0.1:" + std::to_string(product.port())});
  ASSERT_TRUE(port);

  const std::string product_dom = dom_after_loading(page_address(product, *port));
  EXPECT_EQ(element_text(product_dom, "shots"), RELAYING_SHOTS) << product_dom;
  EXPECT_EQ(element_text(product_dom, "plain"), RELAYING_STATUS) << product_dom;

  const std::string other_dom = dom_after_loading(page_address(other, *port));
  EXPECT_EQ(element_text(other_dom, "shots"), REFUSED) << other_dom;
  EXPECT_EQ(element_text(other_dom, "plain"), RELAYING_STATUS) << other_dom;
  EXPECT_EQ(element_text(other_dom, "preflighted"), RELAYING_STATUS) << other_dom;
}

}  // namespace
}  // namespace lofthaven

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <chromium> <page.html> [gtest flags]\n", argv[0]);
    return 2;
  }
  lofthaven::g_chromium = argv[1];
  lofthaven::g_page_file = argv[2];
  return RUN_ALL_TESTS();
}
