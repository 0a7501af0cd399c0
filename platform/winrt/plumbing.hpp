#pragma once
// The plumbing every call into the Windows Runtime needs, in one place: how
// a step fails, awaiting an asynchronous operation on the engine's executor,
// a typed event delegate and its registration whose token its destructor
// removes, closing an object, a GATT result's status checked, and a vector
// view copied into a std::vector. Include after Asio (which must bring in
// winsock2.h before windows.h).
//
// Failures: the runtime answers every call with an HRESULT, and the central
// passes a failed one on as a value, never as an exception: each step that
// can fail returns a Step, whose failure is the HRESULT of the call that
// failed (a RuntimeFailure) or words for the golfer already (a BleFailure).
// The operation the step was part of puts a RuntimeFailure into its own
// words once, at its end (worded). Cancellation stays an exception.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/result.hpp>
#include <boost/system/system_error.hpp>

#include "engine/ble.hpp"
#include "platform/common/engine_port.hpp"
#include "platform/winrt/runtime_types.hpp"

namespace lofthaven::winrt {

namespace asio = boost::asio;
namespace wf = ABI::Windows::Foundation;
namespace bt = ABI::Windows::Devices::Bluetooth;
namespace gatt = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace adv = ABI::Windows::Devices::Bluetooth::Advertisement;
using com::Ref;

// A failed runtime call: the operation it was part of puts it into words.
struct RuntimeFailure {
  HRESULT code;
};

// How a step fails: a runtime call that failed, or words for the golfer.
using Fault = std::variant<RuntimeFailure, BleFailure>;

template <typename T>
using Step = boost::system::result<T, Fault>;

// The fault in the golfer's words: a failed call as `in_words` says it.
template <typename InWords>
BleFailure worded(const Fault& fault, InWords in_words) {
  if (const auto* failure = std::get_if<RuntimeFailure>(&fault)) {
    return BleFailure{in_words(failure->code)};
  }
  return std::get<BleFailure>(fault);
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
// own: its result, or the RuntimeFailure it ended with. Cancelling the
// awaiting coroutine cancels the operation and throws
// system_error(operation_aborted).
template <typename T>
asio::awaitable<Step<Ref<Result<T>>>> finish(Ref<wf::IAsyncOperation<T>> op) {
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
  if (status == AsyncStatus::Error) {
    HRESULT code = E_FAIL;
    if (info) {
      info->get_ErrorCode(&code);
    }
    co_return RuntimeFailure{FAILED(code) ? code : E_FAIL};
  }
  typename wf::Internal::GetAbiType<typename wf::IAsyncOperation<T>::TResult_complex>::type raw = nullptr;
  if (const HRESULT got = op->GetResults(&raw); FAILED(got)) {
    co_return RuntimeFailure{got};
  }
  co_return Ref<Result<T>>::adopt(raw);
}

// An event registration; the destructor removes its token. Move-only.
template <typename Source>
class Registration {
 public:
  using Remove = HRESULT (STDMETHODCALLTYPE Source::*)(EventRegistrationToken);

  Registration() = default;
  // Registers `handler` with `add_handler` in place of what this held; the
  // runtime's answer.
  template <typename Handler>
  HRESULT add(Ref<Source> source, HRESULT (STDMETHODCALLTYPE Source::*add_handler)(Handler*, EventRegistrationToken*),
              Remove remove, Handler* handler) {
    reset();
    const HRESULT added = (source.get()->*add_handler)(handler, &token_);
    if (SUCCEEDED(added)) {
      source_ = std::move(source);
      remove_ = remove;
    }
    return added;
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

// "what (why)", built by appending: GCC 12 at -O3 warns falsely of a
// restrict clash on a literal plus a string.
inline std::string with_reason(std::string what, std::string_view why) {
  what += " (";
  what += why;
  what += ')';
  return what;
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

// The status of a GATT result (anything with get_Status).
template <typename R>
Step<gatt::GattCommunicationStatus> status_of(const Ref<R>& result) {
  gatt::GattCommunicationStatus status = gatt::GattCommunicationStatus_Unreachable;
  if (const HRESULT got = result->get_Status(&status); FAILED(got)) {
    return RuntimeFailure{got};
  }
  return status;
}

// Success, or `what (words for the status)` when the result says otherwise.
template <typename R>
Step<void> succeeded(const Ref<R>& result, std::string what) {
  const auto status = status_of(result);
  if (!status) {
    return status.error();
  }
  if (*status != gatt::GattCommunicationStatus_Success) {
    return BleFailure{with_reason(std::move(what), gatt_text(*status))};
  }
  return {};
}

// The items of a vector view; none for a null view.
template <typename T, typename Item = Ref<std::remove_pointer_t<typename wf::Internal::GetAbiType<
                          typename wf::Collections::IVectorView<T>::T_complex>::type>>>
Step<std::vector<Item>> to_vector(wf::Collections::IVectorView<T>* view) {
  std::vector<Item> items;
  UINT32 size = 0;
  if (view != nullptr) {
    if (const HRESULT got = view->get_Size(&size); FAILED(got)) {
      return RuntimeFailure{got};
    }
  }
  for (UINT32 i = 0; i < size; ++i) {
    Item item;
    if (const HRESULT got = view->GetAt(i, item.put()); FAILED(got)) {
      return RuntimeFailure{got};
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace lofthaven::winrt
