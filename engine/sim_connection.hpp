#pragma once
// One TCP connection to a simulator, with a single ordered write path.
//
// Several coroutines write at once (ready message, heartbeats, relayed shots)
// and Asio's composed writes are not atomic across them, so every write goes
// through one queue that a single writer task empties: messages go out whole,
// in the order they were queued. Engine thread only.

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "engine/bytes.hpp"
#include "engine/one_shot.hpp"
#include "engine/reply_tracker.hpp"
#include "engine/task_group.hpp"

namespace lofthaven {

class SimConnection : public std::enable_shared_from_this<SimConnection> {
 public:
  // The writer task is started in `tasks`, which must outlive the connection;
  // the simulator's replies and the shots written are told through `replies`.
  SimConnection(boost::asio::ip::tcp::socket socket, std::uint16_t port, std::size_t max_pending,
                std::chrono::milliseconds stall_limit, TaskGroup& tasks, ReplyTracker::Reader replies);

  // Queues `data` and waits until it is handed to the kernel. False when the
  // connection failed, is closing, stalled, or too much is already waiting.
  boost::asio::awaitable<bool> write(Bytes data);

  // Ends the connection: pending writes fail, the drain's read ends.
  void close();

  // This connection stops being the link: it closed, or a newer one took its
  // place. Whoever waits for the link to end (the monitor) is woken.
  void unlink() { unlinked_.fire(); }
  boost::asio::awaitable<void> wait_unlinked() { return unlinked_.wait(); }

  [[nodiscard]] bool closing() const { return closing_; }
  [[nodiscard]] std::uint16_t port() const { return port_; }
  [[nodiscard]] boost::asio::ip::tcp::socket& socket() { return socket_; }
  [[nodiscard]] std::size_t pending_bytes() const { return pending_bytes_; }
  // This connection's side of the reply tracker.
  [[nodiscard]] ReplyTracker::Reader& replies() { return replies_; }

 private:
  struct Pending;
  boost::asio::awaitable<void> writer(std::shared_ptr<SimConnection> self);
  void fail_pending();

  boost::asio::ip::tcp::socket socket_;
  std::uint16_t port_;
  std::size_t max_pending_;
  std::chrono::milliseconds stall_limit_;
  TaskGroup* tasks_;
  std::deque<std::shared_ptr<Pending>> queue_;
  std::size_t pending_bytes_ = 0;
  bool writer_running_ = false;
  bool closing_ = false;
  ReplyTracker::Reader replies_;
  OneShotEvent unlinked_{socket_.get_executor()};
};

}  // namespace lofthaven
