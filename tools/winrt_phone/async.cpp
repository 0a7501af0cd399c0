/*
 * Runs queued functions in order on detached threads, one per worker: post adds at the back of the
 * queue and loop takes from the front.
 */
#include "tools/winrt_phone/async.hpp"

#include <array>

#include "tools/common/forever.hpp"

namespace lofthaven::winrt_phone {

Worker::Worker() : thread_{[this] { loop(); }} { thread_.detach(); }

void Worker::post(std::function<void()> f) {
  {
    std::lock_guard lock{mutex_};
    queue_.push_back(std::move(f));
  }
  ready_.notify_one();
}

void Worker::loop() {
  for (;;) {
    std::function<void()> f;
    {
      std::unique_lock lock{mutex_};
      ready_.wait(lock, [this] { return !queue_.empty(); });
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    // Outside the lock, so f can itself post to this worker.
    f();
  }
}

// The workers live as long as the process: their threads never end.
Worker& radio() {
  static stand_in::Forever<Worker> worker;
  return worker.get();
}

Worker& pool() {
  static stand_in::Forever<Worker> worker;
  return worker.get();
}

// Turns 0, 1, 2 and 3 go to workers 0, 1, 2 and 0, so neighbouring turns can overlap.
Worker& pool(std::size_t turn) {
  static stand_in::Forever<std::array<Worker, 3>> workers;
  return workers.get()[turn % 3];
}

}  // namespace lofthaven::winrt_phone
