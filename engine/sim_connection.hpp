#pragma once
// One connection to a simulator, with a single ordered, paced write path.
//
// Several coroutines write at once (ready message, heartbeats, relayed shots)
// and Asio's composed writes are not atomic across them, so every write goes
// through one queue that a single writer task empties: messages go out whole,
// in the order they were queued, one message per write and never two writes
// closer than the gap, since a simulator parses each read as one message.
// A heartbeat may be queued ahead of waiting shots. Engine thread only.

#include <chrono>
#include <concepts>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

#include "engine/bytes.hpp"
#include "engine/one_shot.hpp"
#include "engine/reply_tracker.hpp"
#include "engine/task_group.hpp"

namespace lofthaven {

// The byte stream a connection runs on, whatever carries it: a TCP socket in
// the product, an in-memory stream in tests. It is an Asio stream (reads and
// writes with completion tokens, cancellable like the stream's own), plus a
// write that never waits, and close().
class SimStream {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;

  // `stream` needs get_executor, async_read_some, async_write_some,
  // write_some(buffer, error_code) and close(error_code). If it has a
  // non-blocking mode it is switched on, for write_now() alone.
  template <typename Stream>
  requires(!std::same_as<std::remove_cvref_t<Stream>, SimStream>) explicit SimStream(Stream stream)
      : impl_{std::make_unique<Model<Stream>>(std::move(stream))} {}

  [[nodiscard]] executor_type get_executor() const { return impl_->executor(); }

  template <typename ConstBuffers, typename Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](Handler handler, std::vector<boost::asio::const_buffer> all) {
          impl_->write_some(std::move(all), std::move(handler));
        },
        token,
        std::vector<boost::asio::const_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                               boost::asio::buffer_sequence_end(buffers)));
  }

  template <typename MutableBuffers, typename Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](Handler handler, std::vector<boost::asio::mutable_buffer> all) {
          impl_->read_some(std::move(all), std::move(handler));
        },
        token,
        std::vector<boost::asio::mutable_buffer>(boost::asio::buffer_sequence_begin(buffers),
                                                 boost::asio::buffer_sequence_end(buffers)));
  }

  // Hands over what the stream takes at once; would_block when it takes nothing.
  std::size_t write_now(boost::asio::const_buffer data, boost::system::error_code& ec) {
    return impl_->write_now(data, ec);
  }

  // Ends the stream: operations under way end with operation_aborted.
  void close() { impl_->close(); }

 private:
  struct Concept {
    Concept() = default;
    Concept(const Concept&) = delete;
    Concept& operator=(const Concept&) = delete;
    Concept(Concept&&) = delete;
    Concept& operator=(Concept&&) = delete;
    virtual ~Concept() = default;
    [[nodiscard]] virtual executor_type executor() = 0;
    virtual void write_some(std::vector<boost::asio::const_buffer> buffers, Handler handler) = 0;
    virtual void read_some(std::vector<boost::asio::mutable_buffer> buffers, Handler handler) = 0;
    virtual std::size_t write_now(boost::asio::const_buffer data, boost::system::error_code& ec) = 0;
    virtual void close() = 0;
  };

  template <typename Stream>
  struct Model final : Concept {
    explicit Model(Stream s) : stream{std::move(s)} {
      if constexpr (requires(boost::system::error_code ec) { stream.non_blocking(true, ec); }) {
        boost::system::error_code ignored;
        stream.non_blocking(true, ignored);  // only write_now(); async operations are unaffected
      }
    }
    [[nodiscard]] executor_type executor() override { return stream.get_executor(); }
    void write_some(std::vector<boost::asio::const_buffer> buffers, Handler handler) override {
      stream.async_write_some(buffers, std::move(handler));  // the operation keeps its own copy of `buffers`
    }
    void read_some(std::vector<boost::asio::mutable_buffer> buffers, Handler handler) override {
      stream.async_read_some(buffers, std::move(handler));
    }
    std::size_t write_now(boost::asio::const_buffer data, boost::system::error_code& ec) override {
      return stream.write_some(boost::asio::const_buffer{data}, ec);
    }
    void close() override {
      boost::system::error_code ignored;
      stream.close(ignored);
    }
    Stream stream;
  };

  std::unique_ptr<Concept> impl_;
};

// How a connection's writes are paced and bounded.
struct WriteLimits {
  std::size_t max_pending = 0;         // bytes waiting beyond which the connection is given up
  std::chrono::milliseconds stall{0};  // longest one message may take to be handed over
  std::chrono::milliseconds gap{0};    // least time from the end of one write to the start of the next
};

class SimConnection : public std::enable_shared_from_this<SimConnection> {
 public:
  // Where a message joins the queue: behind everything waiting, or ahead of
  // every message not yet begun (a heartbeat that fell due).
  enum class Turn { in_order, next };

  // The writer task is started in `tasks`, which must outlive the connection;
  // the simulator's replies and the shots written are told through `replies`.
  SimConnection(SimStream stream, std::uint16_t port, WriteLimits limits, TaskGroup& tasks,
                ReplyTracker::Reader replies);

  // Queues `data` and waits until the stream has taken it: at once when
  // nothing waits and the last write ended a gap ago, else in its turn. False
  // when the connection failed, is closing, stalled, or too much is already
  // waiting. The wait for a gap never counts as a stall.
  boost::asio::awaitable<bool> write(Bytes data, Turn turn = Turn::in_order);

  // Ends the connection: pending writes fail, the drain's read ends.
  void close();

  // This connection stops being the link: it closed, or a newer one took its
  // place. Whoever waits for the link to end (the monitor) is woken.
  void unlink() { unlinked_.fire(); }
  boost::asio::awaitable<void> wait_unlinked() { return unlinked_.wait(); }

  [[nodiscard]] bool closing() const { return closing_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] SimStream& stream() { return stream_; }
  [[nodiscard]] std::size_t pending_bytes() const { return pending_bytes_; }
  // This connection's side of the reply tracker.
  [[nodiscard]] ReplyTracker::Reader& replies() { return replies_; }

 private:
  struct Pending;
  boost::asio::awaitable<void> writer(std::shared_ptr<SimConnection> self);
  void fail_pending();

  SimStream stream_;
  std::uint16_t port_;
  WriteLimits limits_;
  TaskGroup* tasks_;
  std::deque<std::shared_ptr<Pending>> queue_;
  std::size_t pending_bytes_ = 0;
  OneShotEvent::Clock::time_point free_at_{};  // when the next write may begin
  bool writer_running_ = false;
  bool closing_ = false;
  ReplyTracker::Reader replies_;
  OneShotEvent unlinked_{stream_.get_executor()};
  OneShotEvent closed_{stream_.get_executor()};  // ends the writer's wait for a gap
};

}  // namespace lofthaven
