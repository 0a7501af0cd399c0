#pragma once
// Two ends of an in-memory byte stream that behave as a loopback TCP
// connection does where the engine can tell: every operation completes
// later on the loop, never inside the call; a write takes only what fits in
// the peer's buffer (a partial write) and waits while the peer does not
// read; reads take what is there, however it was written; close() ends the
// peer's reads with eof once it has read what was sent, and its writes with a
// reset; pending operations honour cancellation. A test may also have the
// next write fail with a given error. One loop thread only, like the engine.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/append.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

namespace lofthaven::test {

class MemoryStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // A connected pair. `capacity` is what each direction buffers before the
  // writer waits (a socket's send and receive buffers together).
  static std::pair<MemoryStream, MemoryStream> pair(const executor_type& executor, std::size_t capacity) {
    auto shared = std::make_shared<Shared>(executor, capacity);
    return {MemoryStream{shared, 0}, MemoryStream{shared, 1}};
  }

  [[nodiscard]] executor_type get_executor() const { return shared_->executor; }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](Handler handler, std::vector<boost::asio::mutable_buffer> into) {
          start_read(std::move(into), std::move(handler));
        },
        token,
        std::vector<boost::asio::mutable_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                                 boost::asio::buffer_sequence_end(buffers)));
  }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](Handler handler, std::vector<boost::asio::const_buffer> from) {
          start_write(std::move(from), std::move(handler));
        },
        token,
        std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                               boost::asio::buffer_sequence_end(buffers)));
  }

  // A write that never waits, as on a non-blocking socket: what fits, or
  // would_block.
  template <typename ConstBuffers>
  std::size_t write_some(const ConstBuffers& buffers, boost::system::error_code& ec) {
    const std::vector<boost::asio::const_buffer> from(boost::asio::buffer_sequence_begin(buffers),
                                                      boost::asio::buffer_sequence_end(buffers));
    if (const auto failed = write_refused()) {
      ec = *failed;
      return 0;
    }
    Pipe& pipe = out();
    const std::size_t n = take(pipe, from);
    ec = n == 0 && boost::asio::buffer_size(from) != 0 ? boost::asio::error::would_block : boost::system::error_code{};
    return n;
  }

  // Ends this end: its own pending operations end with operation_aborted,
  // unread input is discarded, the peer reads eof after what it was sent
  // and its writes fail with a reset.
  void close(boost::system::error_code& ec) {
    ec = {};
    if (closed()) {
      return;
    }
    Pipe& mine_in = in();
    Pipe& mine_out = out();
    mine_in.reader_closed = true;
    mine_out.writer_closed = true;
    mine_in.bytes.clear();
    finish(mine_in.reader, boost::asio::error::operation_aborted, 0);
    finish(mine_out.writer, boost::asio::error::operation_aborted, 0);
    finish(mine_in.writer, boost::asio::error::connection_reset, 0);
    if (mine_out.reader && mine_out.bytes.empty()) {
      finish(mine_out.reader, boost::asio::error::eof, 0);
    }
  }
  void close() {
    boost::system::error_code ignored;
    close(ignored);
  }

  [[nodiscard]] bool closed() const { return in().reader_closed; }
  // Bytes this end wrote that the peer has not read yet.
  [[nodiscard]] std::size_t unread_by_peer() const { return out().bytes.size(); }
  // Bytes the peer wrote that this end has not read yet.
  [[nodiscard]] std::size_t unread() const { return in().bytes.size(); }
  // The next write on this end, or on the peer's, fails with `error` and
  // takes nothing (a write already waiting for room is not one).
  void fail_next_write(boost::system::error_code error) { out().injected = error; }
  void fail_peers_next_write(boost::system::error_code error) { in().injected = error; }

 private:
  struct Waiting {
    std::vector<boost::asio::mutable_buffer> into;  // a read's
    std::vector<boost::asio::const_buffer> from;    // a write's
    Handler handler;
    std::uint64_t id = 0;
  };
  // One direction.
  struct Pipe {
    std::string bytes;  // written, not yet read
    bool writer_closed = false;
    bool reader_closed = false;
    bool reset_told = false;  // a write after the reader closed has failed once
    std::optional<boost::system::error_code> injected;
    std::optional<Waiting> reader;
    std::optional<Waiting> writer;
  };
  struct Shared {
    Shared(executor_type ex, std::size_t cap) : executor{std::move(ex)}, capacity{cap} {}
    executor_type executor;
    std::size_t capacity;
    std::array<Pipe, 2> pipes;  // pipes[i] is read by end i
    std::uint64_t next_id = 0;
  };

  MemoryStream(std::shared_ptr<Shared> shared, std::size_t side) : shared_{std::move(shared)}, side_{side} {}

  Pipe& in() { return shared_->pipes.at(side_); }
  Pipe& out() { return shared_->pipes.at(1 - side_); }
  [[nodiscard]] const Pipe& in() const { return shared_->pipes.at(side_); }
  [[nodiscard]] const Pipe& out() const { return shared_->pipes.at(1 - side_); }

  // Why a write fails before it takes anything, if it does. After the peer
  // closed, TCP takes one more write silently and fails the next.
  std::optional<boost::system::error_code> write_refused() {
    Pipe& pipe = out();
    if (pipe.writer_closed) {
      return boost::asio::error::bad_descriptor;
    }
    if (auto injected = std::exchange(pipe.injected, std::nullopt)) {
      return injected;
    }
    if (pipe.reader_closed && std::exchange(pipe.reset_told, true)) {
      return boost::asio::error::broken_pipe;
    }
    return std::nullopt;
  }

  // Moves what fits from `from` into `pipe`, waking its reader.
  std::size_t take(Pipe& pipe, const std::vector<boost::asio::const_buffer>& from) {
    if (pipe.reader_closed) {
      return boost::asio::buffer_size(from);  // swallowed: the peer is gone, which the next write learns
    }
    std::size_t n = 0;
    for (const auto& b : from) {
      const std::size_t room = shared_->capacity - std::min(shared_->capacity, pipe.bytes.size());
      const std::size_t part = std::min(room, b.size());
      pipe.bytes.append(static_cast<const char*>(b.data()), part);
      n += part;
      if (part < b.size()) {
        break;
      }
    }
    if (n > 0 && pipe.reader) {
      serve_reader(pipe);
    }
    return n;
  }

  // Moves what `pipe` holds into its waiting reader, waking its writer.
  void serve_reader(Pipe& pipe) {
    auto& reader = *pipe.reader;
    std::size_t n = 0;
    for (const auto& b : reader.into) {
      const std::size_t part = std::min(b.size(), pipe.bytes.size() - n);
      pipe.bytes.copy(static_cast<char*>(b.data()), part, n);
      n += part;
    }
    pipe.bytes.erase(0, n);
    finish(pipe.reader, {}, n);
    if (pipe.writer) {
      serve_writer(pipe);
    }
  }

  void serve_writer(Pipe& pipe) {
    const std::size_t n = take(pipe, pipe.writer->from);
    if (n > 0) {
      finish(pipe.writer, {}, n);
    }
  }

  void start_read(std::vector<boost::asio::mutable_buffer> into, Handler handler) {
    Pipe& pipe = in();
    if (pipe.reader_closed) {
      complete(shared_->executor, std::move(handler), boost::asio::error::bad_descriptor, 0);
      return;
    }
    const bool nothing_asked = boost::asio::buffer_size(into) == 0;
    if (pipe.bytes.empty() && pipe.writer_closed) {
      complete(shared_->executor, std::move(handler), boost::asio::error::eof, 0);
      return;
    }
    if (nothing_asked) {
      complete(shared_->executor, std::move(handler), {}, 0);
      return;
    }
    park(pipe.reader, std::move(into), {}, std::move(handler));
    if (!pipe.bytes.empty()) {
      serve_reader(pipe);
    }
  }

  void start_write(std::vector<boost::asio::const_buffer> from, Handler handler) {
    if (const auto failed = write_refused()) {
      complete(shared_->executor, std::move(handler), *failed, 0);
      return;
    }
    Pipe& pipe = out();
    const std::size_t n = take(pipe, from);
    if (n > 0 || boost::asio::buffer_size(from) == 0) {
      complete(shared_->executor, std::move(handler), {}, n);
      return;
    }
    park(pipe.writer, {}, std::move(from), std::move(handler));
  }

  void park(std::optional<Waiting>& slot, std::vector<boost::asio::mutable_buffer> into,
            std::vector<boost::asio::const_buffer> from, Handler handler) {
    auto cancellation = boost::asio::get_associated_cancellation_slot(handler);
    const std::uint64_t id = ++shared_->next_id;
    slot = Waiting{std::move(into), std::move(from), std::move(handler), id};
    if (cancellation.is_connected()) {
      // Only the operation parked now: the slot may be reused by a later one.
      cancellation.assign([shared = shared_, which = &slot, id](boost::asio::cancellation_type /*type*/) {
        if (*which && (*which)->id == id) {
          auto waiting = std::move(**which);
          which->reset();
          complete(shared->executor, std::move(waiting.handler), boost::asio::error::operation_aborted, 0);
        }
      });
    }
  }

  // Completes a waiting operation, if any.
  void finish(std::optional<Waiting>& slot, boost::system::error_code ec, std::size_t n) {
    if (!slot) {
      return;
    }
    auto waiting = std::move(*slot);
    slot.reset();
    auto cancellation = boost::asio::get_associated_cancellation_slot(waiting.handler);
    if (cancellation.is_connected()) {
      cancellation.clear();
    }
    complete(shared_->executor, std::move(waiting.handler), ec, n);
  }

  // Runs the handler later, from the stream's executor on to its own.
  static void complete(const executor_type& stream_executor, Handler handler, boost::system::error_code ec,
                       std::size_t n) {
    boost::asio::post(stream_executor, boost::asio::append(std::move(handler), ec, n));
  }

  std::shared_ptr<Shared> shared_;
  std::size_t side_;
};

}  // namespace lofthaven::test
