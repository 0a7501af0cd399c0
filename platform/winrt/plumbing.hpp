#pragma once
// The plumbing every call into the Windows Runtime needs, in one place:
// awaiting an asynchronous operation on the engine's executor, a typed event
// delegate and its registration whose token its destructor removes, closing
// an object, a GATT result's status checked, and a vector view copied into a
// std::vector. Include after Asio
// (which must bring in winsock2.h before windows.h).
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/common/engine_port.hpp"
#include "platform/winrt/runtime_types.hpp"

namespace lofthaven::winrt {

namespace asio = boost::asio;
namespace wf = ABI::Windows::Foundation;
namespace bt = ABI::Windows::Devices::Bluetooth;
namespace gatt = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace adv = ABI::Windows::Devices::Bluetooth::Advertisement;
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
        // Windows may finish a cancelled operation after the bridge said
        // goodbye: the gate then keeps the completion instead of posting it.
        const platform::EngineGate gate{executor};
        auto pending = std::make_shared<decltype(handler)>(std::move(handler));
        auto deliver = [gate, pending, slot](AsyncStatus s) mutable {
          gate.post([pending, slot, s]() mutable {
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

// A delegate for one typed event; `on_event` runs on the raising thread.
template <typename Handler, typename F>
class Delegate final : public Agile<Handler> {
  using SenderAbi = typename wf::Internal::GetAbiType<typename Handler::TSender_complex>::type;
  using ArgsAbi = typename wf::Internal::GetAbiType<typename Handler::TArgs_complex>::type;

 public:
  explicit Delegate(F on_event) : on_event_{std::move(on_event)} {}
  HRESULT STDMETHODCALLTYPE Invoke(SenderAbi sender, ArgsAbi args) override {
    try {
      on_event_(sender, args);
    } catch (...) {
      // Nothing may escape into the runtime's thread.
    }
    return S_OK;
  }

 private:
  F on_event_;
};

template <typename Handler, typename F>
Ref<Handler> delegate(F on_event) {
  return Ref<Handler>::adopt(new Delegate<Handler, F>(std::move(on_event)));
}

// Closes `object` where it is closable.
inline void close(IUnknown* object) noexcept {
  if (object == nullptr) {
    return;
  }
  Ref<wf::IClosable> closable;
  if (SUCCEEDED(object->QueryInterface(__uuidof(wf::IClosable), reinterpret_cast<void**>(closable.put())))) {
    closable->Close();
  }
}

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
