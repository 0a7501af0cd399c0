// The listener: one background thread runs an event loop that accepts
// connections, reads request headers and writes answers under deadlines;
// each complete request is handled on a thread of its own, which hands its
// answer back to be written. Reading and writing on the event loop means a
// client that is slow, idle or stuck costs a socket, never a thread; the
// request threads never wait on a client at all. Time
// limits are kept by one sweep over the waiting connections, a few times a
// second, rather than a timer per connection.
#include "surfaces/status/status_server.hpp"

#include <array>
#include <exception>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "engine/one_shot.hpp"
#include "surfaces/status/status_handler.hpp"

namespace lofthaven {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

constexpr auto AS_RESULT = asio::as_tuple(asio::use_awaitable);

// The server's answer to a request header it could not read, or nothing when
// the client went away, reset, or was too slow.
std::optional<http::status> answer_to_read_error(const error_code& ec, const beast::flat_buffer& buffer,
                                                 const StatusRequest& read_so_far) {
  if (ec.category() != http::make_error_code(http::error::end_of_stream).category()) {
    return std::nullopt;
  }
  switch (static_cast<http::error>(ec.value())) {
    case http::error::end_of_stream:
    case http::error::partial_message:
      return std::nullopt;
    case http::error::header_limit:
    case http::error::buffer_overflow: {
      // Past the request line (the parser has taken it, or it is whole in
      // the buffer), it is a header field that is too large.
      const std::string_view seen{static_cast<const char*>(buffer.data().data()), buffer.size()};
      const bool line_read = !read_so_far.target().empty() || seen.find("\r\n") != std::string_view::npos;
      return line_read ? http::status::request_header_fields_too_large : http::status::uri_too_long;
    }
    default:
      return http::status::bad_request;
  }
}

// One client connection. Lives in its session's coroutine frame; touched only
// on the listener thread.
struct Connection {
  explicit Connection(tcp::socket s) : socket{std::move(s)} {}
  tcp::socket socket;
  std::list<Connection*>* waiting_in = nullptr;  // which list, while waiting on the client
  std::list<Connection*>::iterator waiting_pos;
  std::chrono::steady_clock::time_point deadline;  // for the wait on the client
  bool counted = true;                             // still counted among the open connections
};

// Everything of one endpoint. Immortal once started: its listener thread
// holds it for the rest of the process.
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(const StatusRecord& record, const StatusServerLimits& limits, EndpointSettings settings)
      : handler_{record, std::move(settings)}, limits_{limits} {}

  std::optional<std::uint16_t> bind(std::uint16_t port) {
    error_code ec;
    const tcp::endpoint endpoint{asio::ip::address_v4::loopback(), port};
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) {
      return std::nullopt;
    }
    // Address reuse lets a restarted bridge bind while old connections are in
    // TIME_WAIT; without port sharing a second bridge still cannot bind.
    acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
    acceptor_.bind(endpoint, ec);
    if (ec) {
      return std::nullopt;
    }
    acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      return std::nullopt;
    }
    const auto local = acceptor_.local_endpoint(ec);
    if (ec) {
      return std::nullopt;
    }
    return local.port();
  }

  void run_in_background() {
    asio::co_spawn(io_, accept_loop(), asio::detached);
    asio::co_spawn(io_, sweep(), asio::detached);
    std::thread{[self = shared_from_this()] {
      for (;;) {
        try {
          self->io_.run();
          return;
        } catch (...) {  // NOLINT(bugprone-empty-catch): a failed handler must not end the endpoint
        }
      }
    }}.detach();
  }

 private:
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(AS_RESULT);
      if (ec) {
        // Out of descriptors or memory: pause rather than spin.
        asio::steady_timer pause{io_, std::chrono::milliseconds{50}};
        co_await pause.async_wait(AS_RESULT);
        continue;
      }
      if (open_ >= limits_.max_connections && !evict_one()) {
        continue;  // nothing to make room with: the new connection is closed
      }
      ++open_;
      asio::co_spawn(io_, session(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> session(tcp::socket socket) {
    Connection conn{std::move(socket)};
    const Untrack untrack{this, &conn};

    wait_on_client(conn, reading_, limits_.header_timeout);
    beast::flat_buffer buffer{limits_.header_limit + 1};
    http::request_parser<http::empty_body> parser;
    parser.header_limit(static_cast<std::uint32_t>(limits_.header_limit));
    auto [ec, n] = co_await http::async_read_header(conn.socket, buffer, parser, AS_RESULT);
    stop_waiting_on_client(conn);
    if (!conn.socket.is_open()) {
      co_return;  // too slow, or closed to make room
    }
    std::string answer;
    if (ec) {
      const auto status = answer_to_read_error(ec, buffer, parser.get());
      if (!status) {
        co_return;
      }
      answer = wire_bytes(standard_error(*status));
    } else {
      auto handled = co_await handle_on_own_thread(parser.get());
      if (!handled) {
        co_return;
      }
      answer = std::move(*handled);
    }
    const bool sent = co_await send_answer(conn, answer);  // held first: GCC 12 miscompiles co_await in a condition
    if (!sent) {
      co_return;
    }
    // Closing with input unread would reset the connection under the answer;
    // a request that brought no more than its header closes at once.
    error_code ignored;
    const bool more_input = ec || parser.content_length().value_or(0) > 0 || parser.chunked() || buffer.size() > 0 ||
                            conn.socket.available(ignored) > 0;
    if (more_input) {
      co_await linger(conn);
    }
  }

  // Runs the handler on a new thread, once fewer than max_request_threads
  // exist, and hands back the answer's bytes. The listener reaps each one (it
  // has handed back its answer and is ending) before its slot is reused, so
  // the bound counts threads that exist, not merely threads at work. Nothing
  // waits for these threads at exit: they never hold the process open.
  // Nothing if no thread could start.
  asio::awaitable<std::optional<std::string>> handle_on_own_thread(const StatusRequest& request) {
    while (busy_threads_ >= limits_.max_request_threads) {
      thread_freed_.reset();
      co_await thread_freed_.wait();  // fired when a thread is done
    }
    ++busy_threads_;
    using Answer = std::optional<std::string>;
    co_return co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(Answer)>(
        [this, &request](auto handler) {
          auto done = std::make_shared<decltype(handler)>(std::move(handler));
          auto worker = std::make_shared<std::thread>();
          auto finish = [this, done, worker](Answer answer) {
            asio::post(io_, [this, done, worker, answer = std::move(answer)]() mutable {
              if (worker->joinable()) {
                worker->join();
              }
              --busy_threads_;
              thread_freed_.fire();
              std::move (*done)(std::move(answer));
            });
          };
          try {
            *worker = std::thread{[this, &request, finish] {
              Answer answer;
              try {
                answer = wire_bytes(handler_.handle(request));
              } catch (...) {
                answer.reset();
              }
              finish(std::move(answer));
            }};
          } catch (...) {
            finish(std::nullopt);  // out of threads: the connection just ends
          }
        },
        asio::use_awaitable);
  }

  // Writes the whole answer, however large, as fast as the client takes it,
  // then ends the sending side. A client that has not taken it all within
  // answer_timeout is cut off. False when the connection ended first.
  asio::awaitable<bool> send_answer(Connection& conn, const std::string& answer) {
    wait_on_client(conn, writing_, limits_.answer_timeout);
    auto [ec, n] = co_await asio::async_write(conn.socket, asio::buffer(answer), AS_RESULT);
    stop_waiting_on_client(conn);
    if (ec || !conn.socket.is_open()) {
      co_return false;
    }
    error_code ignored;
    conn.socket.shutdown(tcp::socket::shutdown_send, ignored);
    co_return true;
  }

  // After the answer: read and drop what the client still sends, until it
  // closes, briefly, so that closing does not reset the connection under
  // the answer.
  asio::awaitable<void> linger(Connection& conn) {
    wait_on_client(conn, lingering_, limits_.linger_timeout);
    std::array<char, 1024> sink{};
    std::size_t drained = 0;
    while (drained < limits_.linger_limit) {
      auto [ec, n] = co_await conn.socket.async_read_some(asio::buffer(sink), AS_RESULT);
      if (ec) {
        break;
      }
      drained += n;
    }
  }

  // Each list has one time limit, so it is also in deadline order.
  void wait_on_client(Connection& conn, std::list<Connection*>& list, std::chrono::milliseconds limit) {
    if (nobody_waits()) {
      someone_waits_.fire();  // the sweep sleeps while nobody waits: wake it
    }
    conn.deadline = std::chrono::steady_clock::now() + limit;
    conn.waiting_pos = list.insert(list.end(), &conn);
    conn.waiting_in = &list;
  }

  static void stop_waiting_on_client(Connection& conn) {
    if (conn.waiting_in != nullptr) {
      conn.waiting_in->erase(conn.waiting_pos);
      conn.waiting_in = nullptr;
    }
  }

  [[nodiscard]] bool nobody_waits() const { return reading_.empty() && writing_.empty() && lingering_.empty(); }

  // Closes the connection that has waited longest on its client, preferring
  // one that already has its answer, then one that has not sent its request.
  bool evict_one() {
    auto& list = !lingering_.empty() ? lingering_ : !reading_.empty() ? reading_ : writing_;
    if (list.empty()) {
      return false;
    }
    Connection& oldest = *list.front();
    stop_waiting_on_client(oldest);
    oldest.counted = false;
    --open_;
    error_code ignored;
    oldest.socket.close(ignored);
    return true;
  }

  // Closes the connections whose client has taken too long, a few times a
  // second: one timer for all of them instead of one per connection. With no
  // connection waiting it sleeps until one arrives, so an idle bridge is
  // never woken by its endpoint.
  asio::awaitable<void> sweep() {
    asio::steady_timer pause{io_};
    for (;;) {
      while (nobody_waits()) {
        someone_waits_.reset();
        co_await someone_waits_.wait();
      }
      pause.expires_after(std::chrono::milliseconds{100});
      co_await pause.async_wait(AS_RESULT);
      const auto now = std::chrono::steady_clock::now();
      for (auto* list : {&reading_, &writing_, &lingering_}) {
        while (!list->empty() && list->front()->deadline <= now) {
          Connection& late = *list->front();
          stop_waiting_on_client(late);
          error_code ignored;
          late.socket.close(ignored);  // its session ends with the aborted read or write
        }
      }
    }
  }

  struct Untrack {
    Listener* self;
    Connection* conn;
    Untrack(Listener* s, Connection* c) : self{s}, conn{c} {}
    Untrack(const Untrack&) = delete;
    Untrack& operator=(const Untrack&) = delete;
    ~Untrack() {
      stop_waiting_on_client(*conn);
      if (conn->counted) {
        --self->open_;
      }
    }
  };

  asio::io_context io_{1};
  tcp::acceptor acceptor_{io_};
  OneShotEvent thread_freed_{io_.get_executor()};   // a request thread has ended
  OneShotEvent someone_waits_{io_.get_executor()};  // a connection waits on its client again
  StatusHandler handler_;
  StatusServerLimits limits_;
  // Connections waiting on their client, oldest first: for the request
  // header, to take the answer, and after the answer.
  std::list<Connection*> reading_;
  std::list<Connection*> writing_;
  std::list<Connection*> lingering_;
  std::size_t open_ = 0;
  std::size_t busy_threads_ = 0;
};

}  // namespace

std::optional<std::uint16_t> start_status_server_with_limits(StatusRecord& record, std::uint16_t port,
                                                             const StatusServerLimits& limits,
                                                             EndpointSettings settings) {
  try {
    auto listener = std::make_shared<Listener>(record, limits, std::move(settings));
    const auto bound = listener->bind(port);
    if (bound) {
      listener->run_in_background();
    }
    return bound;
  } catch (...) {
    return std::nullopt;  // best effort: no endpoint
  }
}

void start_status_server(StatusRecord& record, std::uint16_t port) {
  (void)start_status_server_with_limits(record, port, StatusServerLimits{});
}

}  // namespace lofthaven
