// The run loop and the two ways a program hosts it.
#include <csignal>
#include <iostream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include "engine/bridge.hpp"
#include "engine/sim_connection.hpp"

namespace lofthaven {

namespace asio = boost::asio;

Bridge::Bridge(asio::any_io_executor executor, Settings settings, Services services)
    : executor_{std::move(executor)},
      settings_{std::move(settings)},
      services_{std::move(services)},
      out_{services_.out != nullptr ? services_.out : &std::cout},
      replies_{services_.status != nullptr ? *services_.status : STATE, settings_.no_reply_limit} {
  if (services_.status == nullptr) {
    services_.status = &STATE;
  }
}

Bridge::~Bridge() = default;

void Bridge::release_links() {
  state_.tcp_writer.reset();
  state_.tcp_reader.reset();
  state_.ble_client.reset();
  connecting_.reset();
}

asio::awaitable<void> Bridge::run() {
  if (services_.start_status_server) {
    try {
      services_.start_status_server(*services_.status, settings_.status_http_port);
    } catch (...) {
      // Best effort: the bridge runs on without an endpoint.
    }
  }
  asio::co_spawn(executor_, monitor_simulator(), asio::detached);
  asio::co_spawn(executor_, gspro_keepalive(), asio::detached);
  refresh_status();

  // No phone search before a simulator has been found once.
  while (!state_.detected_port) {
    co_await sleep(settings_.simulator_wait);
  }
  print("  Scanning for Lofthaven iPhone app…  (Ctrl+C to quit)\n\n");
  out_->flush();
  co_await phone_loop();
}

namespace {

constexpr char farewell[] = "\n  Bye!\n";

// A second interrupt while the first is still being handled: say goodbye and
// leave at once. Only async-signal-safe calls here.
extern "C" void leave_now(int /*signal*/) {
#ifdef _WIN32
  (void)_write(1, farewell, sizeof farewell - 1);
#else
  (void)!write(STDOUT_FILENO, farewell, sizeof farewell - 1);
#endif
  std::_Exit(0);
}

}  // namespace

int run_console(Settings settings, Services services) {
  std::ostream& out = services.out != nullptr ? *services.out : std::cout;
  // Declared first so it is destroyed last; the io_context is torn down
  // before the Bridge its suspended tasks refer to.
  auto bridge_holder = std::make_unique<std::optional<Bridge>>();
  auto io = std::make_unique<asio::io_context>(1);
  auto& bridge = bridge_holder->emplace(io->get_executor(), std::move(settings), std::move(services));

  asio::cancellation_signal cancel_run;
  auto signals = std::make_unique<asio::signal_set>(*io, SIGINT, SIGTERM);
  signals->async_wait([&](const boost::system::error_code& ec, int /*signal*/) {
    if (ec) {
      return;
    }
    boost::system::error_code ignored;
    signals->clear(ignored);
    std::signal(SIGINT, leave_now);
    std::signal(SIGTERM, leave_now);
    cancel_run.emit(asio::cancellation_type::all);
  });

  int status = 0;
  asio::co_spawn(*io, bridge.run(),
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
                   io->stop();  // the remaining tasks end with the loop
                 }));
  io->run();
  signals.reset();
  bridge.release_links();
  io.reset();
  bridge_holder.reset();
  out << farewell << std::flush;
  return status;
}

void run_engine(Settings settings, Services services) {
  try {
    auto bridge_holder = std::make_unique<std::optional<Bridge>>();
    auto io = std::make_unique<asio::io_context>(1);
    auto& bridge = bridge_holder->emplace(io->get_executor(), std::move(settings), std::move(services));
    asio::co_spawn(*io, bridge.run(), asio::detached);
    io->run();
    bridge.release_links();
    io.reset();
  } catch (...) {
    // The engine thread ends silently; the menu keeps its last status.
  }
}

}  // namespace lofthaven
