#pragma once
// The plumbing every call into the Windows Runtime needs, in one place:
// awaiting an asynchronous operation on the engine's executor, an event
// registration whose token its destructor removes, a GATT result's status
// checked, and a vector view copied into a std::vector. Include after Asio
// (which must bring in winsock2.h before windows.h).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/winrt/runtime_types.hpp"

namespace lofthaven::winrt {

namespace asio = boost::asio;
namespace wf = ABI::Windows::Foundation;
namespace gatt = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile;
using com::Ref;

// A failed runtime call.
struct RuntimeFailure {
  HRESULT code;
};

inline void check(HRESULT hr) {
  if (FAILED(hr)) {
    throw RuntimeFailure{hr};
  }
}

// Our delegates: the runtime calls them on threads of its own pool.
template <typename... Interfaces>
using Agile = com::Agile<com::Object<Interfaces...>>;

// Whether the engine's io_context still takes work from the runtime's
// threads. It closes when the context shuts down: a completion or an event
// that arrives later (Windows may finish a cancelled operation after the
// bridge said goodbye) is then dropped instead of being posted to a context
// that no longer exists.
class Gate final : public asio::execution_context::service {
 public:
  struct State {
    std::mutex mutex;
    bool open = true;
  };
  static inline asio::execution_context::id id;

  explicit Gate(asio::execution_context& context) : service{context} {}
  [[nodiscard]] std::shared_ptr<State> state() const { return state_; }

  static std::shared_ptr<State> of(const asio::any_io_executor& executor) {
    return asio::use_service<Gate>(asio::query(executor, asio::execution::context)).state();
  }

  // Posts `f` to `executor` while the context lives; after that `f` is kept
  // forever, as destroying it could touch objects of the context that is gone.
  template <typename F>
  static void post(const std::shared_ptr<State>& gate, const asio::any_io_executor& executor, F f) {
    std::lock_guard lock{gate->mutex};
    if (gate->open) {
      asio::post(executor, std::move(f));
    } else {
      new F(std::move(f));
    }
  }

 private:
  void shutdown() override {
    std::lock_guard lock{state_->mutex};
    state_->open = false;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// The completion of one asynchronous operation, passed on once.
template <typename T>
class Completion final : public Agile<wf::IAsyncOperationCompletedHandler<T>> {
 public:
  explicit Completion(std::function<void(AsyncStatus)> done) : done_{std::move(done)} {}
  HRESULT STDMETHODCALLTYPE Invoke(wf::IAsyncOperation<T>* /*operation*/, AsyncStatus status) override {
    if (!fired_.exchange(true)) {
      done_(status);
    }
    return S_OK;
  }

 private:
  std::function<void(AsyncStatus)> done_;
  std::atomic<bool> fired_{false};
};

template <typename T>
using Result =
    std::remove_pointer_t<typename wf::Internal::GetAbiType<typename wf::IAsyncOperation<T>::TResult_complex>::type>;

// Waits on the engine thread for an operation the runtime completes on its
// own. Cancelling the awaiting coroutine cancels the operation. Throws
// RuntimeFailure, or system_error(operation_aborted) when cancelled.
template <typename T>
asio::awaitable<Ref<Result<T>>> finish(Ref<wf::IAsyncOperation<T>> op) {
  auto info = op.template as<IAsyncInfo>();
  const AsyncStatus status = co_await asio::async_initiate<decltype(asio::use_awaitable), void(AsyncStatus)>(
      [&op, &info](auto handler) {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected() && info) {
          slot.assign([info](asio::cancellation_type) { info->Cancel(); });
        }
        asio::any_io_executor executor = asio::get_associated_executor(handler);
        auto gate = Gate::of(executor);
        auto pending = std::make_shared<decltype(handler)>(std::move(handler));
        auto deliver = [executor, gate, pending, slot](AsyncStatus s) mutable {
          Gate::post(gate, executor, [pending, slot, s]() mutable {
            slot.clear();
            (*pending)(s);
          });
        };
        auto completion = com::make<Completion<T>>(deliver);
        if (FAILED(op->put_Completed(completion.get()))) {
          deliver(AsyncStatus::Error);
        }
      },
      asio::use_awaitable);
  if (status == AsyncStatus::Canceled) {
    throw boost::system::system_error{asio::error::operation_aborted};
  }
  HRESULT code = E_FAIL;
  if (status == AsyncStatus::Error) {
    if (info) {
      info->get_ErrorCode(&code);
    }
    throw RuntimeFailure{FAILED(code) ? code : E_FAIL};
  }
  typename wf::Internal::GetAbiType<typename wf::IAsyncOperation<T>::TResult_complex>::type raw = nullptr;
  check(op->GetResults(&raw));
  co_return Ref<Result<T>>::adopt(raw);
}

// An event registration; the destructor removes its token. Move-only.
template <typename Source>
class Registration {
 public:
  using Remove = HRESULT (STDMETHODCALLTYPE Source::*)(EventRegistrationToken);

  Registration() = default;
  // Registers `handler` with `add`. Throws RuntimeFailure.
  template <typename Handler>
  Registration(Ref<Source> source, HRESULT (STDMETHODCALLTYPE Source::*add)(Handler*, EventRegistrationToken*),
               Remove remove, Handler* handler)
      : remove_{remove} {
    check((source.get()->*add)(handler, &token_));
    source_ = std::move(source);
  }
  Registration(Registration&& other) noexcept
      : source_{std::move(other.source_)}, remove_{other.remove_}, token_{other.token_} {}
  Registration& operator=(Registration&& other) noexcept {
    if (this != &other) {
      reset();
      source_ = std::move(other.source_);
      remove_ = other.remove_;
      token_ = other.token_;
    }
    return *this;
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration() { reset(); }

  // Removes the token now; the source may still raise an event already on
  // its way, which the handler's own closed flag must turn away.
  void reset() noexcept {
    if (auto source = std::exchange(source_, nullptr)) {
      (source.get()->*remove_)(token_);
    }
  }

 private:
  Ref<Source> source_;
  Remove remove_ = nullptr;
  EventRegistrationToken token_{};
};

// The words for a GATT status other than Success.
inline std::string gatt_text(gatt::GattCommunicationStatus status) {
  switch (status) {
    case gatt::GattCommunicationStatus_Unreachable:
      return "it did not answer";
    case gatt::GattCommunicationStatus_ProtocolError:
      return "the iPhone app refused the request";
    case gatt::GattCommunicationStatus_AccessDenied:
      return "Windows denied access to it";
    default:
      return "status " + std::to_string(static_cast<int>(status));
  }
}

// The status of a GATT result (anything with get_Status). Throws RuntimeFailure.
template <typename R>
gatt::GattCommunicationStatus status_of(const Ref<R>& result) {
  gatt::GattCommunicationStatus status = gatt::GattCommunicationStatus_Unreachable;
  check(result->get_Status(&status));
  return status;
}

// Throws `Error{what + " (" + words + ")"}` unless the result succeeded.
template <typename Error, typename R>
void expect_success(const Ref<R>& result, const std::string& what) {
  if (const auto status = status_of(result); status != gatt::GattCommunicationStatus_Success) {
    throw Error{what + " (" + gatt_text(status) + ")"};
  }
}

// The items of a vector view. Throws RuntimeFailure.
template <typename T>
auto to_vector(wf::Collections::IVectorView<T>* view) {
  using Abi = typename wf::Internal::GetAbiType<typename wf::Collections::IVectorView<T>::T_complex>::type;
  std::vector<Ref<std::remove_pointer_t<Abi>>> items;
  UINT32 size = 0;
  if (view != nullptr) {
    check(view->get_Size(&size));
  }
  for (UINT32 i = 0; i < size; ++i) {
    Ref<std::remove_pointer_t<Abi>> item;
    check(view->GetAt(i, item.put()));
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace lofthaven::winrt
