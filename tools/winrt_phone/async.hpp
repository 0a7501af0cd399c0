// The threads the stand-in completes operations and raises events on, and the
// asynchronous operations and read-only vectors it hands out.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "tools/winrt_phone/world.hpp"

namespace lofthaven::winrt_phone {

// A thread that runs what it is given, in order.
class Worker {
 public:
  // Starts the thread at once and detaches it. The object must outlive that thread, and loop() has
  // no exit, so a worker is not to be destroyed.
  Worker();
  // Returns without waiting; f runs on the worker's thread after the jobs queued before it.
  void post(std::function<void()> f);

 private:
  void loop();
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  // Declared last, so the mutex, condition and queue are built before the new thread enters
  // loop().
  std::thread thread_;
};

// Events and completions come from different threads, as on Windows.
Worker& radio();
Worker& pool();
// Several completion threads, taken in turn, for the "threads" fault.
Worker& pool(std::size_t turn);

// One asynchronous operation, completed later on the pool thread.
template <typename T>
class Operation final : public Counted<wf::IAsyncOperation<T>, IAsyncInfo> {
  using Abi = typename wf::Internal::GetAbiType<typename wf::IAsyncOperation<T>::TResult_complex>::type;
  using Result = Ref<std::remove_pointer_t<Abi>>;
  using Done = wf::IAsyncOperationCompletedHandler<T>;

 public:
  void complete(Result result) { finish(AsyncStatus::Completed, std::move(result)); }

  // Takes one handler for the operation's life; a second is refused even after completion.
  // Whichever of this method and finish() takes the mutex second makes the call, so the handler
  // runs once.
  HRESULT STDMETHODCALLTYPE put_Completed(Done* handler) override {
    std::unique_lock lock{mutex_};
    if (handler_) {
      return ILLEGAL_METHOD_CALL;
    }
    handler_ = Ref<Done>::share(handler);
    if (status_ != AsyncStatus::Started) {
      // Already over: called at once, on the caller's thread, as Windows does.
      auto done = handler_;
      const auto status = status_;
      // Unlocked before the call because a handler will usually call GetResults(), which locks the
      // same mutex.
      lock.unlock();
      done->Invoke(this, status);
    }
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Completed(Done** handler) override {
    std::lock_guard lock{mutex_};
    *handler = Ref<Done>(handler_).detach();
    return S_OK;
  }
  // Refused unless Completed, so also after a Cancel that took effect. The result is kept, and
  // each call hands out a further reference to it.
  HRESULT STDMETHODCALLTYPE GetResults(Abi* results) override {
    std::lock_guard lock{mutex_};
    if (status_ != AsyncStatus::Completed) {
      return ILLEGAL_METHOD_CALL;
    }
    *results = Result(result_).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) override {
    *id = 1;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(AsyncStatus* status) override {
    std::lock_guard lock{mutex_};
    *status = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
    *code = S_OK;
    return S_OK;
  }
  // Stops only the reporting: a job already posted still runs with its effects, and its complete()
  // is then ignored by finish().
  HRESULT STDMETHODCALLTYPE Cancel() override {
    finish(AsyncStatus::Canceled, nullptr);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 private:
  // The first outcome wins: whatever arrives after the status has left Started is dropped.
  void finish(AsyncStatus status, Result result) {
    Ref<Done> done;
    {
      std::lock_guard lock{mutex_};
      if (status_ != AsyncStatus::Started) {
        return;
      }
      status_ = status;
      result_ = std::move(result);
      done = handler_;
    }
    if (done) {
      done->Invoke(this, status);
    }
  }

  std::mutex mutex_;
  AsyncStatus status_ = AsyncStatus::Started;
  Result result_;
  Ref<Done> handler_;
};

// An operation whose result `produce` makes on the pool thread.
template <typename T, typename F>
HRESULT later(wf::IAsyncOperation<T>** out, F produce) {
  auto op = com::make<Operation<T>>();
  // One counter per instantiation of this template, not one for the program.
  static std::atomic<std::size_t> turn{0};
  auto& worker = fault_is("threads") ? pool(turn++) : pool();
  // The job holds its own reference, so the operation survives a caller that lets go early. It may
  // complete before the caller sets a handler; put_Completed then calls the handler itself.
  worker.post([op, produce = std::move(produce)]() mutable { op->complete(produce()); });
  *out = op.detach();
  return S_OK;
}

// The items are fixed at construction, so no method here locks.
template <typename T>
class VectorView final : public Counted<wf::Collections::IVectorView<T>> {
  using Abi = typename wf::Internal::GetAbiType<typename wf::Collections::IVectorView<T>::T_complex>::type;
  using Item = Ref<std::remove_pointer_t<Abi>>;

 public:
  explicit VectorView(std::vector<Item> items) : items_{std::move(items)} {}
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, Abi* value) override {
    if (index >= items_.size()) {
      return BOUNDS;
    }
    *value = Item(items_[index]).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* value) override {
    *value = static_cast<UINT32>(items_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE IndexOf(Abi element, UINT32* index, boolean* found) override {
    for (UINT32 i = 0; i < items_.size(); ++i) {
      // Compares object identity: another object with equal contents is not found.
      if (items_[i].get() == element) {
        *index = i;
        *found = true;
        return S_OK;
      }
    }
    *found = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 size, Abi* items, UINT32* count) override {
    *count = 0;
    for (UINT32 i = start; i < items_.size() && *count < size; ++i) {
      // Each item copied out carries its own reference, which the caller releases.
      items[(*count)++] = Item(items_[i]).detach();
    }
    return S_OK;
  }

 private:
  std::vector<Item> items_;
};

}  // namespace lofthaven::winrt_phone
