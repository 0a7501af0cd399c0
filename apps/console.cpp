// The console program's host: the engine on the main thread until SIGINT or
// SIGTERM, then the farewell.
#include "apps/console.hpp"

#include <csignal>
#include <cstdlib>
#include <iostream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "engine/engine_host.hpp"
#include "engine/pause.hpp"

namespace lofthaven {

namespace asio = boost::asio;

const std::string_view WAITING_FOR_TURN =
    "\n  \u26F3  Lofthaven Bridge is already running on this computer.\n"
    "      This one waits, and takes over when the other one ends.  (Ctrl+C to quit)\n\n";

namespace {

constexpr char FAREWELL[] = "\n  Bye!\n";

// The engine once it is this program's turn: until then nothing of it runs.
asio::awaitable<void> run_in_turn(Bridge& bridge, const EngineTurn& turn, std::ostream& out) {
  if (turn.mine && !turn.mine()) {
    out << WAITING_FOR_TURN << std::flush;
    do {
      co_await pause_for(turn.retry);
    } while (!turn.mine());
  }
  co_await bridge.run();
}

// A second interrupt while the first is still being handled: say goodbye and
// leave at once. Only async-signal-safe calls here.
extern "C" void leave_now(int /*signal*/) {
#ifdef _WIN32
  (void)_write(1, FAREWELL, sizeof FAREWELL - 1);
#else
  [[maybe_unused]] const auto written = write(STDOUT_FILENO, FAREWELL, sizeof FAREWELL - 1);
#endif
  std::_Exit(0);
}

// Runs the engine until the first SIGINT or SIGTERM cancels it; returns the
// exit status once the engine and its loop are gone.
int host_until_signal(Settings settings, Services services, const EngineTurn& turn, std::ostream& out) {
  // Made now, run only in its turn: making the engine opens nothing.
  EngineHost host{std::move(settings), std::move(services)};
  auto& io = host.io();

  asio::cancellation_signal cancel_run;
  asio::signal_set signals{io, SIGINT, SIGTERM};
  signals.async_wait([&](const boost::system::error_code& ec, int /*signal*/) {
    if (ec) {
      return;
    }
    boost::system::error_code ignored;
    signals.clear(ignored);
    std::signal(SIGINT, leave_now);
    std::signal(SIGTERM, leave_now);
    cancel_run.emit(asio::cancellation_type::all);
  });

  int status = 0;
  asio::co_spawn(io, run_in_turn(host.bridge(), turn, out),
                 asio::bind_cancellation_slot(cancel_run.slot(), [&](const std::exception_ptr& error) {
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const boost::system::system_error& e) {
                       status = e.code() == asio::error::operation_aborted ? 0 : 1;
                     } catch (...) {
                       status = 1;
                     }
                   }
                   io.stop();  // run() has ended every task of the engine already
                 }));
  io.run();
  return status;
}

}  // namespace

int run_console(Settings settings, Services services, const EngineTurn& turn) {
  std::ostream& out = services.out != nullptr ? *services.out : std::cout;
  const int status = host_until_signal(std::move(settings), std::move(services), turn, out);
  out << FAREWELL << std::flush;
  return status;
}

}  // namespace lofthaven
