// The central on a thread that something else made a single-threaded COM
// apartment first, as a window's thread is: the runtime cannot take it into
// the multi-threaded one, the central says so once on stderr, and still
// scans, connects, writes (our own buffer into the runtime) and scans again.
// Then on a fresh thread, which joins the multi-threaded apartment, nothing
// more is said. Runs where the stand-in runtime (tools/winrt_phone) is
// registered.
#include <chrono>
#include <cstdio>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/central.hpp"
#include "tests/platform/winrt/expect.hpp"
// Windows headers after Asio's, which must bring in winsock2.h first.
#include <objbase.h>
#include <windows.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr char SERVICE[] = "12e61727-b41a-436e-a1a4-bf0a6c7ec7bc";
constexpr char STATUS[] = "12e61729-b41a-436e-a1a4-bf0a6c7ec7bc";
constexpr char STDERR_FILE[] = "winrt_apartment.stderr";

using lofthaven::test::expect;

// Made outside the coroutine below: GCC 12 cannot keep a temporary array
// in a coroutine's frame.
std::vector<std::string> service_filter() { return {SERVICE}; }
lofthaven::Bytes linked_status() { return lofthaven::Bytes(1, '\x01'); }

// Scans for the phone by its service; with `link`, connects, writes the link
// status and lets go. A failure's words reach on_thread as the BleError that
// value() throws.
asio::awaitable<void> use(lofthaven::BleCentral& central, bool link, const std::string& where) {
  const auto scanned = co_await central.scan(
      service_filter(), [](const lofthaven::BleDevice&, const lofthaven::BleAdvertisement&) { return true; }, 20s);
  const auto& found = scanned.value();
  expect(found.has_value(), where + ": no phone found");
  if (found && link) {
    auto connected = co_await central.connect(*found);
    const auto& connection = connected.value();
    expect(connection->is_connected(), where + ": not connected");
    const auto written = co_await connection->write_without_response(STATUS, linked_status());
    written.value();
    connection->disconnect();
  }
}

// Runs `steps` on a new thread with its own loop and central, after `before`.
void on_thread(const std::string& where, const std::function<void()>& before,
               const std::function<asio::awaitable<void>(lofthaven::BleCentral&)>& steps,
               const std::function<void()>& after) {
  std::thread thread{[&] {
    before();
    asio::io_context io;
    auto central = lofthaven::platform::make_central();
    asio::co_spawn(io, steps(*central), [&](const std::exception_ptr& failure) {
      if (failure) {
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          expect(false, where + ": " + e.what());
        }
      }
    });
    io.run();
    after();
  }};
  thread.join();
}

// The calling thread's apartment type, or -1 when COM does not say.
int apartment() {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  return SUCCEEDED(CoGetApartmentType(&type, &qualifier)) ? static_cast<int>(type) : -1;
}

int lines_saying(const std::string& words) {
  std::fflush(stderr);
  std::ifstream in{STDERR_FILE};
  int count = 0;
  for (std::string line; std::getline(in, line);) {
    count += line.find(words) != std::string::npos ? 1 : 0;
  }
  return count;
}

}  // namespace

int main() {
  if (std::freopen(STDERR_FILE, "w", stderr) == nullptr) {
    std::printf("FAIL cannot keep stderr in %s\n", STDERR_FILE);
    return 1;
  }
  const std::string notice = "already set up for single-threaded COM";

  on_thread(
      "single-threaded apartment",
      [] { expect(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED) == S_OK, "CoInitializeEx failed"); },
      [](lofthaven::BleCentral& central) -> asio::awaitable<void> {
        co_await use(central, true, "single-threaded apartment, first pass");
        co_await use(central, false, "single-threaded apartment, second scan");
      },
      [] {
        // The central left the thread where it was (the process's first
        // single-threaded apartment is its main one).
        const int type = apartment();
        expect(type == APTTYPE_STA || type == APTTYPE_MAINSTA,
               "the thread is no longer single-threaded (apartment type " + std::to_string(type) + ")");
        CoUninitialize();
      });
  const int said = lines_saying(notice);
  expect(said == 1, "the single-threaded apartment was told " + std::to_string(said) + " times, not once");

  on_thread(
      "multi-threaded apartment", [] {},
      [](lofthaven::BleCentral& central) -> asio::awaitable<void> {
        co_await use(central, true, "multi-threaded apartment");
      },
      [] {
        const int type = apartment();
        expect(type == APTTYPE_MTA, "the central's thread did not join the multi-threaded apartment (apartment type " +
                                        std::to_string(type) + ")");
      });
  expect(lines_saying(notice) == said, "an apartment notice for a thread that joined the multi-threaded apartment");

  return lofthaven::test::verdict("the central works in either apartment and says which");
}
