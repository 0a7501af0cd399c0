// A stand-in for the libdispatch calls in declarations/dispatch/dispatch.h,
// for systems without libdispatch: each queue is a thread of its own that
// runs its work in order, the timed work once its time has come. A queue
// lives while it is retained or has work left; then its thread ends, and
// the destructors of its specific values run.
#include <dispatch/dispatch.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

struct dispatch_queue_s {
  struct Work {
    void* context;
    dispatch_function_t function;
  };
  std::mutex mutex;
  std::condition_variable changed;
  // By due time, then by order given: equal times keep their order.
  std::multimap<std::uint64_t, Work> work;
  long references = 1;
  std::string label;
  struct Specific {
    void* context;
    dispatch_function_t destructor;
  };
  std::map<const void*, Specific> specific;
};

namespace {

// The queue whose work this thread is running, if any: dispatch_get_specific
// and dispatch_sync_f name no queue of the caller's, so it is the thread's.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
thread_local dispatch_queue_t current = nullptr;

std::uint64_t now_ns() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

void run(dispatch_queue_t queue) {
  std::unique_lock lock{queue->mutex};
  for (;;) {
    if (queue->work.empty()) {
      if (queue->references == 0) {
        break;
      }
      queue->changed.wait(lock);
      continue;
    }
    const auto first = queue->work.begin();
    const std::uint64_t now = now_ns();
    if (first->first > now) {
      queue->changed.wait_for(lock, std::chrono::nanoseconds{first->first - now});
      continue;
    }
    const auto item = first->second;
    queue->work.erase(first);
    lock.unlock();
    current = queue;
    item.function(item.context);
    current = nullptr;
    lock.lock();
  }
  auto specific = std::move(queue->specific);
  lock.unlock();
  delete queue;
  for (const auto& [key, value] : specific) {
    if (value.destructor != nullptr && value.context != nullptr) {
      value.destructor(value.context);
    }
  }
}

void add(dispatch_queue_t queue, std::uint64_t due, void* context, dispatch_function_t work) {
  // Notified under the lock: the thread may end, and free the queue, the
  // moment the lock is let go.
  std::lock_guard lock{queue->mutex};
  queue->work.emplace(due, dispatch_queue_s::Work{context, work});
  queue->changed.notify_one();
}

}  // namespace

extern "C" {

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t /*attr*/) {
  auto* queue = new dispatch_queue_s;
  queue->label = label != nullptr ? label : "";
  std::thread{run, queue}.detach();
  return queue;
}

void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work) { add(queue, 0, context, work); }

void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work) {
  if (current == queue) {
    // libdispatch crashes the program here rather than wait for ever.
    std::fprintf(stderr, "dispatch: dispatch_sync_f called on queue \"%s\", already owned by this thread\n",
                 queue->label.c_str());
    std::abort();
  }
  struct Call {
    void* context;
    dispatch_function_t work;
    std::mutex mutex;
    std::condition_variable done_changed;
    bool done = false;
  } call{context, work, {}, {}};
  add(queue, 0, &call, [](void* c) {
    auto* inner = static_cast<Call*>(c);
    inner->work(inner->context);
    std::lock_guard lock{inner->mutex};
    inner->done = true;
    inner->done_changed.notify_one();
  });
  std::unique_lock lock{call.mutex};
  call.done_changed.wait(lock, [&] { return call.done; });
}

void dispatch_after_f(dispatch_time_t when, dispatch_queue_t queue, void* context, dispatch_function_t work) {
  if (when == DISPATCH_TIME_FOREVER) {
    return;  // never due
  }
  add(queue, when == DISPATCH_TIME_NOW ? 0 : when, context, work);
}

dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta) {
  const std::uint64_t base = when == DISPATCH_TIME_NOW ? now_ns() : when;
  return delta < 0 ? base - static_cast<std::uint64_t>(-delta) : base + static_cast<std::uint64_t>(delta);
}

void dispatch_queue_set_specific(dispatch_queue_t queue, const void* key, void* context,
                                 dispatch_function_t destructor) {
  if (key == nullptr) {
    return;
  }
  dispatch_queue_s::Specific old{nullptr, nullptr};
  {
    std::lock_guard lock{queue->mutex};
    auto& slot = queue->specific[key];
    old = slot;
    slot = {context, destructor};
  }
  if (old.destructor != nullptr && old.context != nullptr) {
    old.destructor(old.context);
  }
}

void* dispatch_get_specific(const void* key) {
  if (current == nullptr) {
    return nullptr;
  }
  std::lock_guard lock{current->mutex};
  auto found = current->specific.find(key);
  return found != current->specific.end() ? found->second.context : nullptr;
}

void dispatch_retain(dispatch_queue_t object) {
  std::lock_guard lock{object->mutex};
  ++object->references;
}

void dispatch_release(dispatch_queue_t object) {
  std::lock_guard lock{object->mutex};
  --object->references;
  object->changed.notify_one();
}

}  // extern "C"
