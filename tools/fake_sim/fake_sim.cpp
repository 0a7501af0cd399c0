// A stand-in golf simulator for tests and for watching the bridge work:
// listens on 127.0.0.1:<port>, serves one client at a time, and shows or
// records every byte the bridge sends.
//
//   fake_sim [--port N] [--record FILE] [--answer] [--replies LIST] [--flood]
//            [--no-read] [--close-after-accept] [--quiet]
//            [--reads-like gspro|opengolfsim] [--read-delay MS] [--read-log FILE]
//
//   --record FILE         append every received byte, unchanged, to FILE
//   --answer              reply to each received line with a short acknowledgement
//   --replies LIST        answer as GSPro does: the ready message with player
//                         information, twice over; heartbeats with nothing; each
//                         shot with the next code of LIST (e.g. "200,501,none":
//                         received, bad format, silence), and silence once it is used up
//   --flood               keep sending replies as fast as the socket takes them
//   --no-read             accept, then never read (a simulator that stalls)
//   --close-after-accept  accept, then close at once
//   --quiet               print nothing
//   --reads-like SIM      read as that simulator does: each read MS late (50 by
//                         default, --read-delay), taken as one message or refused
//                         whole when it holds more or less than one JSON object
//                         (GSPro answers 501 "Bad format", OpenGolfSim 400), and
//                         answered as it answers (GSPro: a shot 200, then 201 the
//                         same delay later; a keepalive 201 and 202. OpenGolfSim:
//                         the shot echoed), the next read only after the answers
//   --read-log FILE       with --reads-like, a line per read: "accepted MESSAGE"
//                         or "refused N bytes"
//
// It prints "listening on <port>" once ready, then a line per connection and
// the received text. SIGINT or SIGTERM end it.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio.hpp>

#include "engine/json_stream.hpp"
#include "tests/support/simulator_habits.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

struct Options {
  unsigned short port = 921;
  std::string record;
  bool answer = false;
  std::vector<std::string> replies;
  bool flood = false;
  bool no_read = false;
  bool close_after_accept = false;
  bool quiet = false;
  std::optional<lofthaven::test::SimulatorKind> reads_like;
  int read_delay_ms = 50;
  std::string read_log;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::cerr << "fake_sim: " << a << " needs a value\n";
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") {
      o.port = static_cast<unsigned short>(std::stoi(next()));
    } else if (a == "--record") {
      o.record = next();
    } else if (a == "--answer") {
      o.answer = true;
    } else if (a == "--replies") {
      std::stringstream list{next()};
      for (std::string item; std::getline(list, item, ',');) {
        o.replies.push_back(item);
      }
    } else if (a == "--flood") {
      o.flood = true;
    } else if (a == "--no-read") {
      o.no_read = true;
    } else if (a == "--close-after-accept") {
      o.close_after_accept = true;
    } else if (a == "--quiet") {
      o.quiet = true;
    } else if (a == "--reads-like") {
      const std::string kind = next();
      if (kind != "gspro" && kind != "opengolfsim") {
        std::cerr << "fake_sim: --reads-like takes gspro or opengolfsim\n";
        std::exit(2);
      }
      o.reads_like =
          kind == "gspro" ? lofthaven::test::SimulatorKind::gspro : lofthaven::test::SimulatorKind::opengolfsim;
    } else if (a == "--read-delay") {
      o.read_delay_ms = std::stoi(next());
    } else if (a == "--read-log") {
      o.read_log = next();
    } else {
      std::cerr << "fake_sim: unknown option " << a << "\n";
      std::exit(2);
    }
  }
  return o;
}

asio::awaitable<void> flood(tcp::socket& socket) {
  const std::string chunk(4096, 'x');
  for (;;) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(chunk), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
  }
}

// GSPro's answer to one whole message, glued replies and all.
std::string gspro_answer(std::string_view message, const std::vector<std::string>& replies, std::size_t& next) {
  if (message.find("\"IsHeartBeat\": true") != std::string_view::npos) {
    return {};
  }
  if (message.find("\"IsHeartBeat\": false") != std::string_view::npos) {
    const std::string player =
        R"({"Code":201,"Message":"GSPro Player Information","Player":{"Handed":"RH","Club":"DR"}})";
    return player + player + "\n";
  }
  if (next >= replies.size()) {
    return {};
  }
  const std::string& code = replies[next++];
  if (code == "200") {
    return R"({"Code":200,"Message":"Ball Data received"})";
  }
  if (code == "none") {
    return {};
  }
  if (code == "501") {
    return R"({"Code":501,"Message":"Bad format"})";
  }
  return R"({"Code":)" + code + R"(,"Message":"Error"})";
}

// Reads as the simulator of --reads-like does, until the connection ends.
asio::awaitable<void> read_like_simulator(tcp::socket& socket, const Options& o, std::ofstream& record) {
  std::ofstream log;
  if (!o.read_log.empty()) {
    log.open(o.read_log, std::ios::binary | std::ios::app);
  }
  const std::chrono::milliseconds delay{o.read_delay_ms};
  asio::steady_timer timer{socket.get_executor()};
  std::string buf(65536, '\0');
  for (;;) {
    auto [wait_error] = co_await socket.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
    if (wait_error) {
      co_return;
    }
    timer.expires_after(delay);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      co_return;
    }
    const std::string_view read{buf.data(), n};
    if (record.is_open()) {
      record.write(read.data(), static_cast<std::streamsize>(n));
      record.flush();
    }
    if (!o.quiet) {
      std::cout.write(read.data(), static_cast<std::streamsize>(n));
      std::cout.flush();
    }
    const auto verdict = lofthaven::test::judge_read(*o.reads_like, read);
    if (log.is_open()) {
      if (verdict.accepted) {
        log << "accepted " << *verdict.accepted << "\n";
      } else {
        log << "refused " << n << " bytes\n";
      }
      log.flush();
    }
    for (std::size_t i = 0; i < verdict.answers.size(); ++i) {
      if (i > 0) {
        timer.expires_after(delay);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
      }
      auto [write_error, written] =
          co_await asio::async_write(socket, asio::buffer(verdict.answers[i]), asio::as_tuple(asio::use_awaitable));
      (void)written;
      if (write_error) {
        co_return;
      }
    }
  }
}

asio::awaitable<void> serve(tcp::socket socket, const Options& o, std::ofstream& record, int id) {
  if (!o.quiet) {
    std::cout << "connection " << id << " opened" << std::endl;
  }
  if (o.reads_like) {
    co_await read_like_simulator(socket, o, record);
    if (!o.quiet) {
      std::cout << "connection " << id << " closed" << std::endl;
    }
    co_return;
  }
  if (o.flood) {
    asio::co_spawn(socket.get_executor(), flood(socket), asio::detached);
  }
  std::string buf(65536, '\0');
  std::string line;
  lofthaven::JsonObjectScanner scanner;
  std::size_t next_reply = 0;
  for (;;) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) {
      break;
    }
    if (record.is_open()) {
      record.write(buf.data(), static_cast<std::streamsize>(n));
      record.flush();
    }
    if (!o.quiet) {
      std::cout.write(buf.data(), static_cast<std::streamsize>(n));
      std::cout.flush();
    }
    if (!o.replies.empty()) {
      std::string answer;
      scanner.feed({buf.data(), n},
                   [&](std::string_view message) { answer += gspro_answer(message, o.replies, next_reply); });
      if (!answer.empty()) {
        co_await asio::async_write(socket, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      }
    }
    if (o.answer) {
      line.append(buf.data(), n);
      for (auto pos = line.find('\n'); pos != std::string::npos; pos = line.find('\n')) {
        line.erase(0, pos + 1);
        static const std::string ACK = "{\"Code\": 200, \"Message\": \"ok\"}\n";
        co_await asio::async_write(socket, asio::buffer(ACK), asio::as_tuple(asio::use_awaitable));
      }
    }
  }
  if (!o.quiet) {
    std::cout << "connection " << id << " closed" << std::endl;
  }
}

asio::awaitable<void> listen(const Options& o, std::ofstream& record) {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor{ex};
  const tcp::endpoint ep{asio::ip::make_address("127.0.0.1"), o.port};
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  std::cout << "listening on " << acceptor.local_endpoint().port() << std::endl;
  int id = 0;
  tcp::socket held{ex};
  for (;;) {
    auto socket = co_await acceptor.async_accept(asio::use_awaitable);
    ++id;
    if (o.close_after_accept) {
      socket.close();
      continue;
    }
    if (o.no_read) {
      held = std::move(socket);  // kept open, never read
      continue;
    }
    // One client at a time, like the real thing: the next accept waits.
    co_await serve(std::move(socket), o, record, id);
  }
}

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::ofstream record;
  if (!o.record.empty()) {
    record.open(o.record, std::ios::binary | std::ios::app);
  }
  asio::io_context io{1};
  asio::signal_set signals{io, SIGINT, SIGTERM};
  signals.async_wait([&](auto, int) { io.stop(); });
  asio::co_spawn(io, listen(o, record), [](const std::exception_ptr& e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& ex) {
        std::cerr << "fake_sim: " << ex.what() << "\n";
        std::exit(1);
      }
    }
  });
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "failed\n");
  }
  return 1;
}
