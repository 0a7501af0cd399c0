// A stand-in for the Windows Runtime Bluetooth LE classes, for tests and
// demos of bridge.exe under Wine: a DLL that Wine's combase loads through
// HKLM\Software\Microsoft\WindowsRuntime\ActivatableClassId\<class>\DllPath,
// just as Windows finds its own. It plays a radio with two peripherals in
// range: the Lofthaven phone (advertising the Lofthaven service and its name)
// and a decoy named "Lofthaven" too, but advertising another service, so only
// a central that filters by service finds the phone alone.
//
// Like Windows, it completes operations and raises events on threads of its
// own (one for the radio's events, one for completions), never on the
// caller's; connecting happens at the first GATT lookup and a link ends when
// the phone walks away or every device object was closed.
//
// Control: when LOFTHAVEN_PHONE_CONTROL names a port, a line protocol on
// 127.0.0.1:<port> (one client at a time, one reply per command):
//   notify <hex>   the phone notifies a shot        -> ok | error ...
//   lose           the phone walks out of range     -> ok | error ...
//   fault <f> [n]  none | radio_off | no_radio | denied | refuse | gatt_fail |
//                  unreachable [n] (service lookups answer Unreachable n times,
//                  3 by default, then Success) | blip (a Disconnected status
//                  for a moment after connecting) | random_address (the
//                  one-argument FromBluetoothAddressAsync finds no phone) |
//                  start_off (Start() fails with 0x800710DF) | silent_stop
//                  (the watcher aborts without Stopped) | stop_success
//                  (Stopped without an error) | threads (completions from
//                  several threads at once; a late status event after Close) |
//                  idle_drop (Windows drops the link a moment after
//                  connecting unless a GATT session maintains it)
//                  -> ok
//   services_changed  the phone app relaunched under the link: its old
//                  characteristic goes silent           -> ok | error ...
//   log            what the central did, one line each, then "end"
//   state          connected= notifying= objects= handlers= threads=
// LOFTHAVEN_PHONE_FAULT sets the fault in force when the DLL loads, and
// LOFTHAVEN_PHONE_LOG names a file that receives the log as it grows (it is
// still there once the bridge has ended).
// Before <windows.h>, which would bring in the old winsock.h instead.
#include <winsock2.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <activation.h>
#include <roapi.h>
#include <tlhelp32.h>
#include <windows.h>
#include <winstring.h>

#include "platform/winrt/runtime_types.hpp"
#include "tools/common/control_server.hpp"

namespace {

namespace wf = ABI::Windows::Foundation;
namespace bt = ABI::Windows::Devices::Bluetooth;
namespace gatt = ABI::Windows::Devices::Bluetooth::GenericAttributeProfile;
namespace adv = ABI::Windows::Devices::Bluetooth::Advertisement;
using lofthaven::com::Ref;
namespace com = lofthaven::com;
namespace winrt = lofthaven::winrt;

// The answer to a second completion handler, and to GetResults on an operation that is still
// running or was canceled.
constexpr HRESULT ILLEGAL_METHOD_CALL = static_cast<HRESULT>(0x8000000EL);
// The answer of the collections to an index past their end. A search that finds nothing and a
// GetMany that starts past the end succeed instead.
constexpr HRESULT BOUNDS = static_cast<HRESULT>(0x8000000BL);

// Device, DeviceId and Session keep just an address and compare it with this one to tell the phone
// from the decoy, so the two addresses must differ.
constexpr UINT64 PHONE_ADDRESS = 0x1a2b3c4d5e6fULL;
constexpr UINT64 DECOY_ADDRESS = 0x665544332211ULL;
// UUIDs are compared as text with what winrt::uuid_text returns, so these constants must be
// spelled just as it spells them, letter case included.
constexpr char SERVICE[] = "12e61727-b41a-436e-a1a4-bf0a6c7ec7bc";
constexpr char SHOT[] = "12e61728-b41a-436e-a1a4-bf0a6c7ec7bc";
constexpr char STATUS[] = "12e61729-b41a-436e-a1a4-bf0a6c7ec7bc";
constexpr char DECOY_SERVICE[] = "0000180d-0000-1000-8000-00805f9b34fb";

// Stand-in objects alive, so a test sees references the central keeps.
std::atomic<long> live_objects{0};

template <typename... Interfaces>
class Counted : public com::Inspectable<Interfaces...> {
 public:
  Counted() { ++live_objects; }
  ~Counted() override { --live_objects; }
};

// A thread that runs what it is given, in order.
class Worker {
 public:
  // The thread may enter loop() before this constructor returns. That works because the mutex, the
  // condition and the queue are declared before thread_ and so are built first. The thread is
  // detached and its loop has no end, so a Worker must not be destroyed.
  Worker() : thread_{[this] { loop(); }} { thread_.detach(); }
  // Queues f and returns without running it. It may be called with the world's mutex held, and
  // from a job on this same worker, because the loop does not hold the queue's mutex while a job
  // runs.
  void post(std::function<void()> f) {
    {
      std::lock_guard lock{mutex_};
      queue_.push_back(std::move(f));
    }
    ready_.notify_one();
  }

 private:
  void loop() {
    for (;;) {
      std::function<void()> f;
      {
        std::unique_lock lock{mutex_};
        // The predicate covers both spurious wake-ups and a post made before the wait began.
        ready_.wait(lock, [this] { return !queue_.empty(); });
        f = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with the queue unlocked, so f can post more work. The next job waits until f returns,
      // which keeps the order but also means that a slow event handler delays the events queued
      // behind it.
      f();
    }
  }
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::function<void()>> queue_;
  std::thread thread_;
};

// Events and completions come from different threads, as on Windows.
Worker& radio() {
  static auto* worker = new Worker;  // lives as long as the process
  return *worker;
}
// Completions run here one after another, in the order their operations were started, unless the
// "threads" fault spreads them over several workers.
Worker& pool() {
  static auto* worker = new Worker;
  return *worker;
}
// Several completion threads, taken in turn, for the "threads" fault.
Worker& pool(std::size_t turn) {
  // The three threads start at the first call, so they show in `threads=` only once the fault has
  // been used. Turns 0, 1, 2 and 3 go to workers 0, 1, 2 and 0.
  static auto* workers = new Worker[3];
  return workers[turn % 3];
}

// The caller owns the string and must delete it or hand it on. The length is passed explicitly, so
// an embedded null character does not cut the text short.
HSTRING make_string(const std::wstring& text) {
  HSTRING out = nullptr;
  WindowsCreateString(text.c_str(), static_cast<UINT32>(text.size()), &out);
  return out;
}

using lofthaven::stand_in::hex;
using lofthaven::stand_in::unhex;

// Event handlers registered on one source.
template <typename Handler>
class Handlers {
 public:
  // Tokens count up from 1, so the 0 handed out for events that are not modeled names no handler
  // here. The list takes its own reference to the handler; callers refuse a null one before they
  // get here.
  EventRegistrationToken add(Handler* handler) {
    std::lock_guard lock{mutex_};
    EventRegistrationToken token{++next_};
    handlers_[token.value] = Ref<Handler>::share(handler);
    return token;
  }
  // A token that is unknown or already removed erases nothing and still gives S_OK. A raise that
  // copied the list before this call may still invoke the removed handler once more.
  HRESULT remove(EventRegistrationToken token) {
    std::lock_guard lock{mutex_};
    handlers_.erase(token.value);
    return S_OK;
  }
  // Copies the handlers in order of registration, as the map is sorted by rising tokens. Events
  // are raised from the copy with the mutex free, so a handler may add or remove handlers, itself
  // included, while it is being called.
  [[nodiscard]] std::vector<Ref<Handler>> all() const {
    std::lock_guard lock{mutex_};
    std::vector<Ref<Handler>> out;
    for (const auto& [token, handler] : handlers_) {
      out.push_back(handler);
    }
    return out;
  }
  [[nodiscard]] std::size_t size() const {
    std::lock_guard lock{mutex_};
    return handlers_.size();
  }

 private:
  // state_line takes this one while it holds the world's mutex. Code that holds this one must
  // therefore not go on to take the world's, or the two could wait for each other.
  mutable std::mutex mutex_;
  INT64 next_ = 0;
  std::map<INT64, Ref<Handler>> handlers_;
};

using ReceivedHandler =
    wf::ITypedEventHandler<adv::BluetoothLEAdvertisementWatcher*, adv::BluetoothLEAdvertisementReceivedEventArgs*>;
using StoppedHandler = wf::ITypedEventHandler<adv::BluetoothLEAdvertisementWatcher*,
                                              adv::BluetoothLEAdvertisementWatcherStoppedEventArgs*>;
using StatusHandler = wf::ITypedEventHandler<bt::BluetoothLEDevice*, IInspectable*>;
using ValueHandler = wf::ITypedEventHandler<gatt::GattCharacteristic*, gatt::GattValueChangedEventArgs*>;
using SessionHandler = wf::ITypedEventHandler<gatt::GattSession*, gatt::GattSessionStatusChangedEventArgs*>;

// World keeps pointers to these classes, for which a declaration is enough; their definitions need
// World in turn.
class Device;
class Characteristic;
class Session;
class Watcher;

// The radio and the phone. Guarded by `mutex`.
struct World {
  // Not recursive. The constructors of Device, Session and a shot Characteristic take it, and so
  // do the destructors of these and of Watcher. None of them may be created, or lose its last
  // reference, by code that already holds it.
  std::mutex mutex;
  // Empty when no fault is in force. It is read at the moment a call or job needs it, so a new
  // fault acts on what happens next and does not undo a link that is already up.
  std::string fault;
  int unreachable_left = 0;  // lookups still to answer Unreachable
  bool connected = false;    // the phone's link
  bool blipping = false;     // a Disconnected status for a moment after connecting
  // One subscription for the whole phone, not one per characteristic object. It is cleared
  // whenever the link ends, so a central has to subscribe again after it reconnects.
  bool notifying = false;
  std::vector<std::string> log;
  // These sets hold plain pointers without a reference; the objects enter and leave them by
  // themselves. Code that goes on using an object after unlocking must first take a Ref to it
  // under the mutex.
  std::set<Device*> devices;             // device objects alive
  std::set<Characteristic*> shot_chars;  // shot characteristic objects alive
  std::set<Session*> sessions;           // GATT session objects alive
  std::set<Watcher*> watchers;           // started watchers
  FILE* log_file = nullptr;              // a copy of the log that outlives the process

  // Needs the mutex held, since log and log_file are shared. The file is written before the line
  // is moved into the log, and flushed each time so that a process that ends abruptly leaves the
  // lines so far on disk.
  void record(std::string line) {
    if (log_file != nullptr) {
      std::fputs((line + "\n").c_str(), log_file);
      std::fflush(log_file);
    }
    log.push_back(std::move(line));
  }
};
World& world() {
  // Not deleted, because the detached threads may still use it while the process shuts down.
  static auto* w = new World;
  return *w;
}

// One asynchronous operation, completed later on the pool thread.
template <typename T>
class Operation final : public Counted<wf::IAsyncOperation<T>, IAsyncInfo> {
  using Abi = typename wf::Internal::GetAbiType<typename wf::IAsyncOperation<T>::TResult_complex>::type;
  using Done = wf::IAsyncOperationCompletedHandler<T>;

 public:
  // A null result is a valid ending: the operation is Completed all the same and GetResults then
  // yields no object. A missing adapter or an unknown device is reported that way.
  void complete(Ref<std::remove_pointer_t<Abi>> result) { finish(AsyncStatus::Completed, std::move(result)); }

  HRESULT STDMETHODCALLTYPE put_Completed(Done* handler) override {
    // The handler and the ending can come from two threads in either order. Under this mutex the
    // handler is either stored before finish looks for it, and finish calls it, or it finds the
    // operation already over and is called below, so it does not get lost or called twice.
    std::unique_lock lock{mutex_};
    if (handler_) {
      return ILLEGAL_METHOD_CALL;
    }
    handler_ = Ref<Done>::share(handler);
    if (status_ != AsyncStatus::Started) {
      // Already over: called at once, on the caller's thread, as Windows does.
      auto done = handler_;
      const auto status = status_;
      // The handler is likely to call GetResults or get_Status on this operation, and both lock
      // the same mutex.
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
  // Copies result_, so each call hands out one more reference for the caller to release and the
  // result can be fetched again. A canceled operation is refused just like one that is still
  // running.
  HRESULT STDMETHODCALLTYPE GetResults(Abi* results) override {
    std::lock_guard lock{mutex_};
    if (status_ != AsyncStatus::Completed) {
      return ILLEGAL_METHOD_CALL;
    }
    *results = Ref<std::remove_pointer_t<Abi>>(result_).detach();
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
  // No path here ends an operation in the Error status. A lookup or write that fails completes
  // normally and carries its failure in the status of the result.
  HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) override {
    *code = S_OK;
    return S_OK;
  }
  // Cancels only an operation that is still running, and calls the handler on the caller's thread.
  // The queued job is not withdrawn: it still runs, with its effects on the world and the log, and
  // finish then drops its result.
  HRESULT STDMETHODCALLTYPE Cancel() override {
    finish(AsyncStatus::Canceled, nullptr);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 private:
  // Completion and cancel both end here, and the first one wins. If Cancel comes first the status
  // becomes Canceled; when the job later calls complete, the check below returns early, so the
  // handler is not called again.
  void finish(AsyncStatus status, Ref<std::remove_pointer_t<Abi>> result) {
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
    // Called after the lock is released, so the handler can ask this operation for its results. If
    // no handler is set yet, put_Completed makes the call when one arrives.
    if (done) {
      done->Invoke(this, status);
    }
  }

  std::mutex mutex_;
  AsyncStatus status_ = AsyncStatus::Started;
  Ref<std::remove_pointer_t<Abi>> result_;
  Ref<Done> handler_;
};

// An operation whose result `produce` makes on the pool thread.
template <typename T, typename F>
HRESULT later(wf::IAsyncOperation<T>** out, F produce) {
  // The caller must not hold the world's mutex, which is taken below to read the fault. `produce`
  // is later run without a lock and takes the mutex itself where it needs it.
  auto op = com::make<Operation<T>>();
  // A static inside a template: each combination of T and F has its own counter, so each place
  // that calls later() with its own lambda starts at worker 0.
  static std::atomic<std::size_t> turn{0};
  bool several = false;
  {
    std::lock_guard lock{world().mutex};
    several = world().fault == "threads";
  }
  auto& worker = several ? pool(turn++) : pool();
  // The job's reference keeps the operation alive until it is completed, even if the caller
  // releases it at once. The job may finish before *out is written below; put_Completed handles an
  // operation that is already over.
  worker.post([op, produce = std::move(produce)]() mutable { op->complete(produce()); });
  *out = op.detach();
  return S_OK;
}

// A list fixed at construction. Nothing changes items_ afterwards, so its methods read it without
// a lock, and later lookups do not alter a view already handed out.
template <typename T>
class VectorView final : public Counted<wf::Collections::IVectorView<T>> {
  using Abi = typename wf::Internal::GetAbiType<typename wf::Collections::IVectorView<T>::T_complex>::type;
  using Item = Ref<std::remove_pointer_t<Abi>>;

 public:
  explicit VectorView(std::vector<Item> items) : items_{std::move(items)} {}
  // The caller receives a reference of its own. With 1 item, index 0 is valid and index 1 already
  // answers BOUNDS, leaving *value unwritten.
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
  // Compares interface pointers, not contents, so two objects for the same UUID are different
  // elements. If nothing matches, *index keeps its old value and the call still succeeds.
  HRESULT STDMETHODCALLTYPE IndexOf(Abi element, UINT32* index, boolean* found) override {
    for (UINT32 i = 0; i < items_.size(); ++i) {
      if (items_[i].get() == element) {
        *index = i;
        *found = true;
        return S_OK;
      }
    }
    *found = false;
    return S_OK;
  }
  // Stops at `size` items or at the end of the list, whichever comes first. With 3 items, start 1
  // and size 5 it writes items 1 and 2 and sets *count to 2; start 3 gives a count of 0 and still
  // S_OK. Each item written is a reference the caller must release.
  HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 size, Abi* items, UINT32* count) override {
    *count = 0;
    for (UINT32 i = start; i < items_.size() && *count < size; ++i) {
      items[(*count)++] = Item(items_[i]).detach();
    }
    return S_OK;
  }

 private:
  std::vector<Item> items_;
};

// The outcome of a value write or of a subscription change. The status is the one found when the
// job ran and does not follow the link afterwards.
class WriteResult final : public Counted<gatt::IGattWriteResult> {
 public:
  explicit WriteResult(gatt::GattCommunicationStatus status) : status_{status} {}
  HRESULT STDMETHODCALLTYPE get_Status(gatt::GattCommunicationStatus* value) override {
    *value = status_;
    return S_OK;
  }
  // Null even when the status is ProtocolError, as it is for a subscription to the status
  // characteristic; the central gets no further detail.
  HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** value) override {
    *value = nullptr;
    return S_OK;
  }

 private:
  gatt::GattCommunicationStatus status_;
};

// Needs the world's mutex held. It looks at the phone's link alone and at no particular device
// object, so services and characteristics share one answer wherever they came from.
gatt::GattCommunicationStatus link_status() {
  return world().connected ? gatt::GattCommunicationStatus_Success : gatt::GattCommunicationStatus_Unreachable;
}

class ValueChangedArgs final : public Counted<gatt::IGattValueChangedEventArgs> {
 public:
  // The bytes are moved into one buffer object, to which each call of get_CharacteristicValue
  // hands out a further reference.
  explicit ValueChangedArgs(std::string bytes) : value_{com::make<winrt::ByteBuffer>(std::move(bytes))} {}
  HRESULT STDMETHODCALLTYPE get_CharacteristicValue(ABI::Windows::Storage::Streams::IBuffer** value) override {
    *value = Ref<ABI::Windows::Storage::Streams::IBuffer>(value_).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Timestamp(INT64* value) override {
    *value = 0;
    return S_OK;
  }

 private:
  Ref<ABI::Windows::Storage::Streams::IBuffer> value_;
};

// One characteristic, known by its UUID alone. It keeps no reference to its service or device, so
// whether a write succeeds depends on the phone's link at that moment; an object obtained before
// the phone was lost can write again once the link is back.
class Characteristic final : public Counted<gatt::IGattCharacteristic, gatt::IGattCharacteristic3> {
 public:
  // Only shot characteristics register, because the `notify` command sends to the registered ones
  // and the state line counts their handlers. The world's mutex must not be held here.
  explicit Characteristic(GUID uuid) : uuid_{uuid} {
    if (winrt::uuid_text(uuid_) == SHOT) {
      std::lock_guard lock{world().mutex};
      world().shot_chars.insert(this);
    }
  }
  // Erasing an object that was not registered removes nothing, so the UUID need not be checked
  // again.
  ~Characteristic() override {
    std::lock_guard lock{world().mutex};
    world().shot_chars.erase(this);
  }

  Handlers<ValueHandler> value_changed;

  // On the radio thread.
  void notify(const std::string& bytes) {
    // Each handler gets an arguments object of its own with its own copy of the bytes, so what one
    // handler keeps or changes does not reach the next.
    for (auto& handler : value_changed.all()) {
      auto args = com::make<ValueChangedArgs>(bytes);
      handler->Invoke(this, args.get());
    }
  }

  HRESULT STDMETHODCALLTYPE GetDescriptors(GUID, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_CharacteristicProperties(UINT32* value) override {
    *value = winrt::uuid_text(uuid_) == SHOT ? 0x10 /* notify */ : 0x04 /* write without response */;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ProtectionLevel(INT32* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ProtectionLevel(INT32) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_UserDescription(HSTRING* value) override {
    *value = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) override {
    *value = uuid_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16* value) override {
    *value = winrt::uuid_text(uuid_) == SHOT ? 0x10 : 0x13;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_PresentationFormats(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadValueAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ReadValueWithCacheModeAsync(bt::BluetoothCacheMode, IInspectable**) override {
    return E_NOTIMPL;
  }
  // The old entry points answer with a status operation we do not model.
  HRESULT STDMETHODCALLTYPE WriteValueAsync(ABI::Windows::Storage::Streams::IBuffer*, IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE WriteValueWithOptionAsync(ABI::Windows::Storage::Streams::IBuffer*, gatt::GattWriteOption,
                                                      IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE ReadClientCharacteristicConfigurationDescriptorAsync(IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorAsync(
      gatt::GattClientCharacteristicConfigurationDescriptorValue, IInspectable**) override {
    return E_NOTIMPL;
  }
  // Registering a handler does not subscribe. Nothing is raised until the central also writes the
  // Notify value to the configuration descriptor, which sets the world's notifying flag.
  HRESULT STDMETHODCALLTYPE add_ValueChanged(ValueHandler* handler, EventRegistrationToken* token) override {
    if (handler == nullptr) {
      return E_INVALIDARG;
    }
    *token = value_changed.add(handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_ValueChanged(EventRegistrationToken token) override {
    return value_changed.remove(token);
  }

  HRESULT STDMETHODCALLTYPE GetDescriptorsAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDescriptorsWithCacheModeAsync(bt::BluetoothCacheMode, IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDescriptorsForUuidAsync(GUID, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDescriptorsForUuidWithCacheModeAsync(GUID, bt::BluetoothCacheMode,
                                                                    IInspectable**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE WriteValueWithResultAsync(ABI::Windows::Storage::Streams::IBuffer* value,
                                                      wf::IAsyncOperation<gatt::GattWriteResult*>** op) override {
    return write(value, gatt::GattWriteOption_WriteWithResponse, op);
  }
  HRESULT STDMETHODCALLTYPE
  WriteValueWithResultAndOptionAsync(ABI::Windows::Storage::Streams::IBuffer* value, gatt::GattWriteOption option,
                                     wf::IAsyncOperation<gatt::GattWriteResult*>** op) override {
    return write(value, option, op);
  }
  HRESULT STDMETHODCALLTYPE WriteClientCharacteristicConfigurationDescriptorWithResultAsync(
      gatt::GattClientCharacteristicConfigurationDescriptorValue value,
      wf::IAsyncOperation<gatt::GattWriteResult*>** op) override {
    // Worked out here and captured by value, so the job needs no reference to this object.
    const bool shot = winrt::uuid_text(uuid_) == SHOT;
    return later(op, [value, shot] {
      auto& w = world();
      std::lock_guard lock{w.mutex};
      auto status = link_status();
      if (!shot) {
        status = gatt::GattCommunicationStatus_ProtocolError;  // the status characteristic cannot notify
      } else if (status == gatt::GattCommunicationStatus_Success) {
        // Any value but Notify counts as turning notifications off, Indicate included. The flag
        // changes only while the link is up; with the link down the central gets Unreachable and
        // the log shows no line.
        w.notifying = value == gatt::GattClientCharacteristicConfigurationDescriptorValue_Notify;
        w.record(w.notifying ? "subscribe" : "unsubscribe");
      }
      return com::make<WriteResult>(status);
    });
  }

 private:
  HRESULT write(ABI::Windows::Storage::Streams::IBuffer* value, gatt::GattWriteOption option,
                wf::IAsyncOperation<gatt::GattWriteResult*>** op) {
    // The bytes are taken now: the caller may reuse its buffer.
    auto bytes = winrt::read_buffer(value);
    // A buffer that cannot be read is refused at once: no job is queued and *op stays unwritten.
    if (!bytes) {
      return E_INVALIDARG;
    }
    // The job gets the bytes, the option and the UUID as copies, so this object may be released
    // before it runs.
    const auto uuid = winrt::uuid_text(uuid_);
    return later(op, [bytes = std::move(*bytes), option, uuid] {
      auto& w = world();
      std::lock_guard lock{w.mutex};
      const auto status = link_status();
      // Logged only when the write reached the phone, for example "write with-response", then the
      // UUID and the bytes in hex. The option shows in that line alone; the central gets the same
      // status either way.
      if (status == gatt::GattCommunicationStatus_Success) {
        w.record(std::string{"write "} +
                 (option == gatt::GattWriteOption_WriteWithoutResponse ? "without-response " : "with-response ") +
                 uuid + " " + hex(bytes));
      }
      return com::make<WriteResult>(status);
    });
  }

  GUID uuid_;
};

class CharacteristicsResult final : public Counted<gatt::IGattCharacteristicsResult> {
 public:
  CharacteristicsResult(gatt::GattCommunicationStatus status, std::vector<Ref<gatt::IGattCharacteristic>> items)
      : status_{status}, items_{std::move(items)} {}
  HRESULT STDMETHODCALLTYPE get_Status(gatt::GattCommunicationStatus* value) override {
    *value = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** value) override {
    *value = nullptr;
    return S_OK;
  }
  // Makes a new view on each call, which the caller releases. After a failed lookup the view is
  // empty and not null, so a central can read its size without checking the status first.
  HRESULT STDMETHODCALLTYPE
  get_Characteristics(wf::Collections::IVectorView<gatt::GattCharacteristic*>** value) override {
    *value = com::make<VectorView<gatt::GattCharacteristic*>>(items_).detach();
    return S_OK;
  }

 private:
  gatt::GattCommunicationStatus status_;
  std::vector<Ref<gatt::IGattCharacteristic>> items_;
};

// A service found by Device::services. Besides its UUID it keeps nothing, so its lookups depend on
// the phone's link when they run. Close leaves it unchanged, because the link belongs to the
// device objects and not to their services.
class Service final : public Counted<gatt::IGattDeviceService, gatt::IGattDeviceService3, wf::IClosable> {
 public:
  explicit Service(GUID uuid) : uuid_{uuid} {}

  HRESULT STDMETHODCALLTYPE GetCharacteristics(GUID,
                                               wf::Collections::IVectorView<gatt::GattCharacteristic*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIncludedServices(GUID,
                                                wf::Collections::IVectorView<gatt::GattDeviceService*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) override {
    *value = make_string(L"BluetoothLE#stand-in");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Uuid(GUID* value) override {
    *value = uuid_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AttributeHandle(UINT16* value) override {
    *value = 0x0e;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Session(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_SharingMode(INT32* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE OpenAsync(INT32, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetCharacteristicsAsync(wf::IAsyncOperation<gatt::GattCharacteristicsResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetCharacteristicsWithCacheModeAsync(
      bt::BluetoothCacheMode, wf::IAsyncOperation<gatt::GattCharacteristicsResult*>**) override {
    return E_NOTIMPL;
  }
  // A lookup without a mode counts as cached. The mode affects the last word of the log line and
  // nothing else, since no cache is kept here.
  HRESULT STDMETHODCALLTYPE
  GetCharacteristicsForUuidAsync(GUID uuid, wf::IAsyncOperation<gatt::GattCharacteristicsResult*>** op) override {
    return characteristics(uuid, bt::BluetoothCacheMode_Cached, op);
  }
  HRESULT STDMETHODCALLTYPE GetCharacteristicsForUuidWithCacheModeAsync(
      GUID uuid, bt::BluetoothCacheMode mode, wf::IAsyncOperation<gatt::GattCharacteristicsResult*>** op) override {
    return characteristics(uuid, mode, op);
  }
  HRESULT STDMETHODCALLTYPE GetIncludedServicesAsync(wf::IAsyncOperation<gatt::GattDeviceServicesResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIncludedServicesWithCacheModeAsync(
      bt::BluetoothCacheMode, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  GetIncludedServicesForUuidAsync(GUID, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetIncludedServicesForUuidWithCacheModeAsync(
      GUID, bt::BluetoothCacheMode, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Close() override { return S_OK; }

 private:
  HRESULT characteristics(GUID uuid, bt::BluetoothCacheMode mode,
                          wf::IAsyncOperation<gatt::GattCharacteristicsResult*>** op) {
    // Turned into text now, so that the job carries copies and does not refer to this service.
    const auto service = winrt::uuid_text(uuid_);
    return later(op, [uuid, mode, service] {
      auto& w = world();
      const auto wanted = winrt::uuid_text(uuid);
      std::vector<Ref<gatt::IGattCharacteristic>> found;
      gatt::GattCommunicationStatus status;
      {
        // This block ends before a Characteristic is made: the constructor of a shot
        // characteristic locks the same mutex and would wait for itself.
        std::lock_guard lock{w.mutex};
        status = link_status();
        w.record("characteristics " + wanted + (mode == bt::BluetoothCacheMode_Uncached ? " uncached" : " cached"));
      }
      // A UUID the phone's service lacks, or a lookup on the decoy's service, gives Success with
      // an empty list while the link is up. With the link down the list is empty as well, but the
      // status is Unreachable.
      if (status == gatt::GattCommunicationStatus_Success && service == SERVICE &&
          (wanted == SHOT || wanted == STATUS)) {
        found.push_back(com::make<Characteristic>(uuid));
      }
      return com::make<CharacteristicsResult>(status, std::move(found));
    });
  }

  GUID uuid_;
};

// Carries at most one service, as lookups go by UUID. The references held here keep the service
// alive until the central has fetched it.
class ServicesResult final : public Counted<gatt::IGattDeviceServicesResult> {
 public:
  ServicesResult(gatt::GattCommunicationStatus status, std::vector<Ref<gatt::IGattDeviceService>> items)
      : status_{status}, items_{std::move(items)} {}
  HRESULT STDMETHODCALLTYPE get_Status(gatt::GattCommunicationStatus* value) override {
    *value = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ProtocolError(IInspectable** value) override {
    *value = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Services(wf::Collections::IVectorView<gatt::GattDeviceService*>** value) override {
    *value = com::make<VectorView<gatt::GattDeviceService*>>(items_).detach();
    return S_OK;
  }

 private:
  gatt::GattCommunicationStatus status_;
  std::vector<Ref<gatt::IGattDeviceService>> items_;
};

class DeviceId final : public Counted<bt::IBluetoothDeviceId> {
 public:
  explicit DeviceId(UINT64 address) : address_{address} {}
  // SessionStatics::FromDeviceIdAsync reads this string back and compares it with the phone's
  // text. The two spellings must stay the same, or a session opened for the phone would be taken
  // for one on the decoy.
  HRESULT STDMETHODCALLTYPE get_Id(HSTRING* value) override {
    *value = make_string(address_ == PHONE_ADDRESS ? L"BluetoothLE#phone" : L"BluetoothLE#decoy");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsClassicDevice(boolean* value) override {
    *value = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsLowEnergyDevice(boolean* value) override {
    *value = true;
    return S_OK;
  }

 private:
  UINT64 address_;
};

class SessionStatusArgs final : public Counted<gatt::IGattSessionStatusChangedEventArgs> {
 public:
  explicit SessionStatusArgs(gatt::GattSessionStatus status) : status_{status} {}
  // Success even when the session has just closed, so handlers must look at get_Status to learn
  // what happened.
  HRESULT STDMETHODCALLTYPE get_Error(bt::BluetoothError* value) override {
    *value = bt::BluetoothError_Success;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Status(gatt::GattSessionStatus* value) override {
    *value = status_;
    return S_OK;
  }

 private:
  gatt::GattSessionStatus status_;
};

// A GATT session on the phone: active while the phone's link is up.
class Session final : public Counted<gatt::IGattSession, wf::IClosable> {
 public:
  // Registers the session so that raise_all_status reaches it and the idle check can see whether
  // it maintains the link. Both need it in the set for as long as it lives.
  explicit Session(UINT64 address) : address_{address} {
    std::lock_guard lock{world().mutex};
    world().sessions.insert(this);
  }
  ~Session() override {
    std::lock_guard lock{world().mutex};
    world().sessions.erase(this);
  }

  Handlers<SessionHandler> status_changed;

  // Under the world's mutex.
  [[nodiscard]] bool maintains_link() const { return address_ == PHONE_ADDRESS && maintain_ && !closed_; }

  // On the radio thread.
  void raise_status() {
    // Reads the status through the public getter, which locks the world's mutex, so the caller
    // must not hold it. It is the status at delivery and not at the moment of the change, and the
    // handlers of one event are all told the same one.
    gatt::GattSessionStatus status = gatt::GattSessionStatus_Closed;
    get_SessionStatus(&status);
    for (auto& handler : status_changed.all()) {
      auto args = com::make<SessionStatusArgs>(status);
      handler->Invoke(this, args.get());
    }
  }

  HRESULT STDMETHODCALLTYPE get_DeviceId(bt::IBluetoothDeviceId** value) override {
    *value = com::make<DeviceId>(address_).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_CanMaintainConnection(boolean* value) override {
    *value = true;
    return S_OK;
  }
  // Only states a wish; it neither connects nor disconnects. The wish is looked at by the
  // idle_drop thread, one second after the link came up, so it must be set by then to keep the
  // link.
  HRESULT STDMETHODCALLTYPE put_MaintainConnection(boolean value) override {
    std::lock_guard lock{world().mutex};
    // Logs changes only: setting true twice leaves one "maintain connection" line, and setting
    // false on a fresh session leaves none.
    if (maintain_ != static_cast<bool>(value)) {
      world().record(value ? "maintain connection" : "let connection go");
    }
    maintain_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_MaintainConnection(boolean* value) override {
    std::lock_guard lock{world().mutex};
    *value = maintain_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_MaxPduSize(UINT16* value) override {
    *value = 185;
    return S_OK;
  }
  // Active needs the phone's address, an open session and the link, whichever device object
  // brought the link up. A blip does not show here: the device reads Disconnected for that moment
  // while its session stays Active.
  HRESULT STDMETHODCALLTYPE get_SessionStatus(gatt::GattSessionStatus* value) override {
    std::lock_guard lock{world().mutex};
    *value = address_ == PHONE_ADDRESS && !closed_ && world().connected ? gatt::GattSessionStatus_Active
                                                                        : gatt::GattSessionStatus_Closed;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_MaxPduSizeChanged(IInspectable*, EventRegistrationToken* token) override {
    // The PDU size is a constant, so this event is not raised. The handler is not kept, and 0 is
    // not a token that Handlers gives out.
    token->value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_MaxPduSizeChanged(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_SessionStatusChanged(SessionHandler* handler, EventRegistrationToken* token) override {
    if (handler == nullptr) {
      return E_INVALIDARG;
    }
    *token = status_changed.add(handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_SessionStatusChanged(EventRegistrationToken token) override {
    return status_changed.remove(token);
  }
  // Closing takes effect through maintains_link and get_SessionStatus. It raises no event and
  // leaves no log line, and closed_ is not cleared again.
  HRESULT STDMETHODCALLTYPE Close() override {
    std::lock_guard lock{world().mutex};
    closed_ = true;
    maintain_ = false;
    return S_OK;
  }

 private:
  UINT64 address_;
  bool maintain_ = false;  // under the world's mutex
  bool closed_ = false;    // under the world's mutex
};

// One of possibly several objects for the same peripheral. The phone has a single link, kept in
// the world; session_ tells whether this object takes part in it, from its first successful lookup
// until it is closed or the link is lost. closed_ is final.
class Device final
    : public Counted<bt::IBluetoothLEDevice, bt::IBluetoothLEDevice3, bt::IBluetoothLEDevice4, wf::IClosable> {
 public:
  explicit Device(UINT64 address) : address_{address} {
    std::lock_guard lock{world().mutex};
    world().devices.insert(this);
  }
  ~Device() override {
    std::lock_guard lock{world().mutex};
    world().devices.erase(this);
  }

  Handlers<StatusHandler> status_changed;
  Handlers<StatusHandler> services_changed;
  [[nodiscard]] bool is_phone() const { return address_ == PHONE_ADDRESS; }
  [[nodiscard]] std::string name() const { return is_phone() ? "phone" : "decoy"; }

  // On the radio thread.
  void raise_status() {
    // The event carries no status, so the second argument is null. Handlers ask
    // get_ConnectionStatus, which takes the world's mutex; that is why they are called without it.
    for (auto& handler : status_changed.all()) {
      handler->Invoke(this, nullptr);
    }
  }

  HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) override {
    *value = make_string(is_phone() ? L"BluetoothLE#phone" : L"BluetoothLE#decoy");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Name(HSTRING* value) override {
    *value = make_string(L"Lofthaven");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_GattServices(IInspectable**) override { return E_NOTIMPL; }
  // Connected takes the link and this object's own lookup. A second device object for the phone
  // reads Disconnected until it has looked up a service itself, even while the first one holds the
  // link.
  HRESULT STDMETHODCALLTYPE get_ConnectionStatus(bt::BluetoothConnectionStatus* value) override {
    std::lock_guard lock{world().mutex};
    *value = is_phone() && session_ && world().connected && !world().blipping
                 ? bt::BluetoothConnectionStatus_Connected
                 : bt::BluetoothConnectionStatus_Disconnected;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
    *value = address_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetGattService(GUID, gatt::IGattDeviceService**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE add_NameChanged(StatusHandler*, EventRegistrationToken* token) override {
    // The name is fixed, so no change is reported; the handler is dropped, and removing token 0
    // has no effect.
    token->value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_NameChanged(EventRegistrationToken) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE add_GattServicesChanged(StatusHandler* handler, EventRegistrationToken* token) override {
    if (handler == nullptr) {
      return E_INVALIDARG;
    }
    *token = services_changed.add(handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_GattServicesChanged(EventRegistrationToken token) override {
    return services_changed.remove(token);
  }
  HRESULT STDMETHODCALLTYPE add_ConnectionStatusChanged(StatusHandler* handler,
                                                        EventRegistrationToken* token) override {
    if (handler == nullptr) {
      return E_INVALIDARG;
    }
    *token = status_changed.add(handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_ConnectionStatusChanged(EventRegistrationToken token) override {
    return status_changed.remove(token);
  }

  HRESULT STDMETHODCALLTYPE get_BluetoothDeviceId(bt::IBluetoothDeviceId** value) override {
    *value = com::make<DeviceId>(address_).detach();
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE get_DeviceAccessInformation(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE RequestAccessAsync(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetGattServicesAsync(wf::IAsyncOperation<gatt::GattDeviceServicesResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetGattServicesWithCacheModeAsync(
      bt::BluetoothCacheMode, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE
  GetGattServicesForUuidAsync(GUID uuid, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>** op) override {
    return services(uuid, bt::BluetoothCacheMode_Cached, op);
  }
  HRESULT STDMETHODCALLTYPE GetGattServicesForUuidWithCacheModeAsync(
      GUID uuid, bt::BluetoothCacheMode mode, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>** op) override {
    return services(uuid, mode, op);
  }

  HRESULT STDMETHODCALLTYPE Close() override {
    bool dropped = false;
    bool late = false;
    // A status event already on its way when the handler was removed, as
    // Windows may deliver it: raised after Close to what was registered.
    auto in_flight = status_changed.all();
    {
      auto& w = world();
      std::lock_guard lock{w.mutex};
      // A second Close returns here and leaves no log line, so the log shows one "close" per
      // device object.
      if (closed_) {
        return S_OK;
      }
      late = w.fault == "threads" && is_phone();
      closed_ = true;
      w.record("close " + name());
      // The link lasts while some open device object of the phone holds it.
      if (session_ && w.connected && std::none_of(w.devices.begin(), w.devices.end(), [this](Device* d) {
            return d != this && d->holds_link();
          })) {
        w.connected = false;
        w.notifying = false;
        w.record("disconnected");
        dropped = true;
      }
      // Cleared last, because the test above asks whether this object took part in the link.
      session_ = false;
    }
    // The event is raised even though it comes from the central's own Close. This object is still
    // in the set, so its handlers hear of it too unless they were removed before the radio thread
    // gets there.
    if (dropped) {
      raise_all_status();
    }
    if (late && !in_flight.empty()) {
      // The references in the lambda keep the device and the handlers alive through the 300 ms,
      // whatever the central releases in the meantime. The handlers then run on this extra thread
      // and not on the radio's.
      auto self = Ref<bt::IBluetoothLEDevice>::share(this);
      std::thread{[self, in_flight] {
        Sleep(300);
        for (const auto& handler : in_flight) {
          handler->Invoke(self.get(), nullptr);
        }
      }}.detach();
    }
    return S_OK;
  }

  // On the radio thread: the phone app relaunched.
  void raise_services_changed() {
    // Which objects are told is decided by the services_changed command, which picks those that
    // hold the link.
    for (auto& handler : services_changed.all()) {
      handler->Invoke(this, nullptr);
    }
  }

  // Under the world's mutex.
  [[nodiscard]] bool holds_link() const { return is_phone() && session_ && !closed_; }
  // For a link that ended from outside. The object then reads Disconnected until its own next
  // lookup, even if another device object brings the link back first.
  void end_session() { session_ = false; }

  static void raise_all_status() {
    // Posts one job and returns, so it can be called from any thread. The job reads the statuses
    // when it runs: two changes in quick succession raise two events, and both may show the later
    // state.
    radio().post([] {
      std::vector<Ref<bt::IBluetoothLEDevice>> devices;
      {
        // The set is copied as references under the lock, and the handlers are called after it,
        // since they may ask for the status and need the mutex themselves.
        std::lock_guard lock{world().mutex};
        for (auto* d : world().devices) {
          if (d->is_phone()) {
            devices.push_back(Ref<bt::IBluetoothLEDevice>::share(d));
          }
        }
      }
      for (auto& d : devices) {
        // The set holds Device objects, so the cast back from the interface is exact.
        static_cast<Device*>(d.get())->raise_status();
      }
      // Sessions are told after devices, and their set is read only now, so a session that a
      // device handler caused to be made by this time is included.
      std::vector<Ref<gatt::IGattSession>> sessions;
      {
        std::lock_guard lock{world().mutex};
        for (auto* session : world().sessions) {
          sessions.push_back(Ref<gatt::IGattSession>::share(session));
        }
      }
      for (auto& session : sessions) {
        static_cast<Session*>(session.get())->raise_status();
      }
    });
  }

 private:
  HRESULT services(GUID uuid, bt::BluetoothCacheMode mode, wf::IAsyncOperation<gatt::GattDeviceServicesResult*>** op) {
    // The job reads and changes session_ on this object, so it holds a reference until it has run.
    auto self = Ref<Device>::share(this);
    return later(op, [self, uuid, mode] {
      auto& w = world();
      gatt::GattCommunicationStatus status = gatt::GattCommunicationStatus_Success;
      std::vector<Ref<gatt::IGattDeviceService>> found;
      bool linked = false;
      {
        std::lock_guard lock{w.mutex};
        const auto wanted = winrt::uuid_text(uuid);
        // Logged before the outcome is known: each attempt leaves a "connect" line, while
        // "connected" follows only when a link comes up.
        w.record("connect " + self->name() + (mode == bt::BluetoothCacheMode_Uncached ? " uncached" : " cached"));
        // The order of these tests decides which answer wins. A closed device is Unreachable
        // whatever the fault. "refuse" and "gatt_fail" hit the decoy too, while "unreachable"
        // spares it and leaves its count alone. A faulted lookup neither connects nor finds a
        // service.
        if (self->closed_) {
          status = gatt::GattCommunicationStatus_Unreachable;
        } else if (w.fault == "refuse") {
          status = gatt::GattCommunicationStatus_Unreachable;
        } else if (w.fault == "unreachable" && self->is_phone() && w.unreachable_left > 0) {
          // With a count of 3 the first three lookups take it to 2, 1 and 0 and answer
          // Unreachable; the fourth skips this branch and connects.
          --w.unreachable_left;
          status = gatt::GattCommunicationStatus_Unreachable;
        } else if (w.fault == "gatt_fail") {
          status = gatt::GattCommunicationStatus_ProtocolError;
        } else if (self->is_phone()) {
          // Reached for any UUID, so looking up a service the phone does not have still connects,
          // and answers Success with an empty list.
          self->session_ = true;
          // Only the lookup that brings the link up logs "connected" and raises events. A further
          // device object joins the existing link quietly.
          if (!w.connected) {
            w.connected = true;
            w.record("connected");
            linked = true;
            // Set in the same locked step as connected, so the first status event already reads
            // Disconnected and no handler sees the link as up before the blip.
            w.blipping = w.fault == "blip";
          }
          if (wanted == SERVICE) {
            found.push_back(com::make<Service>(uuid));
          }
        } else if (wanted == DECOY_SERVICE) {
          found.push_back(com::make<Service>(uuid));
        }
      }
      // The event is queued for the radio thread while the result goes out from this one, so a
      // central may see the status change before or after the lookup completes.
      if (linked) {
        raise_all_status();
        bool blip = false;
        {
          std::lock_guard lock{w.mutex};
          blip = w.blipping;
        }
        bool idle_drop = false;
        {
          std::lock_guard lock{w.mutex};
          idle_drop = w.fault == "idle_drop";
        }
        if (idle_drop) {
          // Windows lets an idle link go unless a session maintains it.
          std::thread{[] {
            // Gives the central one second to open a session and ask it to maintain the link. The
            // check is made once, after the wait, and not again for this link.
            Sleep(1000);
            {
              auto& now = world();
              std::lock_guard lock{now.mutex};
              // Nothing to drop if the link has gone in the meantime, or if at least one open
              // session on the phone maintains it.
              if (!now.connected || std::any_of(now.sessions.begin(), now.sessions.end(),
                                                [](Session* s) { return s->maintains_link(); })) {
                return;
              }
              now.connected = false;
              now.notifying = false;
              now.record("dropped idle");
              // No device object takes part in the link any more; each has to look up a service
              // again to read Connected.
              for (auto* d : now.devices) {
                d->end_session();
              }
            }
            Device::raise_all_status();
          }}.detach();
        }
        if (blip) {
          // Connected again a moment later.
          std::thread{[] {
            // The central first hears a change that reads Disconnected. After 300 ms the flag is
            // cleared and the second change reads Connected, provided the link is still up; the
            // link itself was not interrupted.
            Sleep(300);
            {
              std::lock_guard lock{world().mutex};
              world().blipping = false;
            }
            raise_all_status();
          }}.detach();
        }
      }
      return com::make<ServicesResult>(status, std::move(found));
    });
  }

  UINT64 address_;
  bool session_ = false;  // under the world's mutex
  bool closed_ = false;   // under the world's mutex
};

// The UUID list inside an advertisement. It has a mutex of its own because the central may edit a
// filter's list on its thread while the radio thread reads it to match advertisements.
class GuidVector final : public Counted<adv::IGuidVector> {
 public:
  // Returns a copy, so callers can walk it without holding the mutex while the list changes.
  [[nodiscard]] std::vector<GUID> items() const {
    std::lock_guard lock{mutex_};
    return items_;
  }
  HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, GUID* value) override {
    std::lock_guard lock{mutex_};
    if (index >= items_.size()) {
      return BOUNDS;
    }
    *value = items_[index];
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Size(UINT32* value) override {
    std::lock_guard lock{mutex_};
    *value = static_cast<UINT32>(items_.size());
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetView(IInspectable**) override { return E_NOTIMPL; }
  // Compares by value. When nothing matches, *index is left alone and the call still succeeds.
  HRESULT STDMETHODCALLTYPE IndexOf(GUID element, UINT32* index, boolean* found) override {
    std::lock_guard lock{mutex_};
    for (UINT32 i = 0; i < items_.size(); ++i) {
      if (items_[i] == element) {
        *index = i;
        *found = true;
        return S_OK;
      }
    }
    *found = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE SetAt(UINT32 index, GUID value) override {
    std::lock_guard lock{mutex_};
    if (index >= items_.size()) {
      return BOUNDS;
    }
    items_[index] = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE InsertAt(UINT32 index, GUID value) override {
    std::lock_guard lock{mutex_};
    // Unlike the other index checks this one admits the size itself: with 2 items, index 2 appends
    // and index 3 answers BOUNDS.
    if (index > items_.size()) {
      return BOUNDS;
    }
    items_.insert(items_.begin() + index, value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveAt(UINT32 index) override {
    std::lock_guard lock{mutex_};
    if (index >= items_.size()) {
      return BOUNDS;
    }
    items_.erase(items_.begin() + index);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Append(GUID value) override {
    std::lock_guard lock{mutex_};
    items_.push_back(value);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE RemoveAtEnd() override {
    std::lock_guard lock{mutex_};
    // Checked first, because pop_back on an empty vector is undefined.
    if (items_.empty()) {
      return BOUNDS;
    }
    items_.pop_back();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Clear() override {
    std::lock_guard lock{mutex_};
    items_.clear();
    return S_OK;
  }
  // Writes at most `size` items and stops at the end of the list. With 2 items, start 1 and size 4
  // the count is 1; a start past the end gives 0 and S_OK.
  HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 size, GUID* items, UINT32* count) override {
    std::lock_guard lock{mutex_};
    *count = 0;
    for (UINT32 i = start; i < items_.size() && *count < size; ++i) {
      items[(*count)++] = items_[i];
    }
    return S_OK;
  }
  // Drops the old items and copies `count` new ones, so the caller keeps its array. A count of 0
  // empties the list.
  HRESULT STDMETHODCALLTYPE ReplaceAll(UINT32 count, GUID* items) override {
    std::lock_guard lock{mutex_};
    items_.assign(items, items + count);
    return S_OK;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<GUID> items_;
};

// Serves two purposes: what a peripheral sends out, filled by the second constructor, and the
// pattern inside a Filter, which starts empty and is filled by the central.
class Advertisement final : public Counted<adv::IBluetoothLEAdvertisement> {
 public:
  Advertisement() : uuids_{com::make<GuidVector>()} {}
  // Runs the default constructor first, which makes the UUID list that Append then needs.
  Advertisement(std::wstring name, GUID uuid) : Advertisement() {
    name_ = std::move(name);
    uuids_->Append(uuid);
  }
  [[nodiscard]] std::vector<GUID> uuids() const { return uuids_->items(); }

  HRESULT STDMETHODCALLTYPE get_Flags(IInspectable** value) override {
    *value = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Flags(IInspectable*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_LocalName(HSTRING* value) override {
    *value = make_string(name_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_LocalName(HSTRING value) override {
    // Copies the text by its length into name_, so the caller's string is not needed afterwards.
    UINT32 length = 0;
    const wchar_t* text = WindowsGetStringRawBuffer(value, &length);
    name_.assign(text, length);
    return S_OK;
  }
  // Hands out the list itself, not a copy. A central that appends a UUID here changes this
  // advertisement, and that is how it fills a scan filter.
  HRESULT STDMETHODCALLTYPE get_ServiceUuids(adv::IGuidVector** value) override {
    *value = Ref<GuidVector>(uuids_).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ManufacturerData(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DataSections(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetManufacturerDataByCompanyId(UINT16, IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetSectionsByType(BYTE, IInspectable**) override { return E_NOTIMPL; }

 private:
  std::wstring name_;
  Ref<GuidVector> uuids_;
};

// Holds one advertisement as its pattern for life. The central reaches it through
// get_Advertisement and adds UUIDs to it in place, so replacing the pattern is not needed and
// put_Advertisement is not implemented.
class Filter final : public Counted<adv::IBluetoothLEAdvertisementFilter> {
 public:
  Filter() : advertisement_{com::make<Advertisement>()} {}
  [[nodiscard]] std::vector<GUID> uuids() const { return advertisement_->uuids(); }
  HRESULT STDMETHODCALLTYPE get_Advertisement(adv::IBluetoothLEAdvertisement** value) override {
    *value = Ref<Advertisement>(advertisement_).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Advertisement(adv::IBluetoothLEAdvertisement*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_BytePatterns(IInspectable**) override { return E_NOTIMPL; }

 private:
  Ref<Advertisement> advertisement_;
};

// The phone advertises from a random private address, as an iPhone does.
bt::BluetoothAddressType address_type(UINT64 address) {
  // The lookups depend on this: with the phone's address and type Public, the lookup by address
  // and type finds nothing, and under the "random_address" fault the one without a type misses the
  // phone but still finds the decoy.
  return address == PHONE_ADDRESS ? bt::BluetoothAddressType_Random : bt::BluetoothAddressType_Public;
}

// What one handler is told about one advertisement. The advertisement is shared with the other
// handlers and watchers of the same tick; apart from it, the address and the type derived from the
// address, the values are constants.
class ReceivedArgs final : public Counted<adv::IBluetoothLEAdvertisementReceivedEventArgs,
                                          adv::IBluetoothLEAdvertisementReceivedEventArgs2> {
 public:
  ReceivedArgs(UINT64 address, Ref<Advertisement> ad) : address_{address}, ad_{std::move(ad)} {}
  HRESULT STDMETHODCALLTYPE get_BluetoothAddressType(bt::BluetoothAddressType* value) override {
    *value = address_type(address_);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TransmitPowerLevelInDBm(IInspectable** value) override {
    *value = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsAnonymous(boolean* value) override { return flag(value, false); }
  HRESULT STDMETHODCALLTYPE get_IsConnectable(boolean* value) override { return flag(value, true); }
  HRESULT STDMETHODCALLTYPE get_IsScannable(boolean* value) override { return flag(value, true); }
  HRESULT STDMETHODCALLTYPE get_IsDirected(boolean* value) override { return flag(value, false); }
  HRESULT STDMETHODCALLTYPE get_IsScanResponse(boolean* value) override { return flag(value, false); }
  HRESULT STDMETHODCALLTYPE get_RawSignalStrengthInDBm(INT16* value) override {
    *value = -60;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
    *value = address_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_AdvertisementType(INT32* value) override {
    *value = 0;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Timestamp(INT64* value) override {
    *value = 0;
    return S_OK;
  }
  // The copy of ad_ adds the reference that goes to the caller; this object keeps its own.
  HRESULT STDMETHODCALLTYPE get_Advertisement(adv::IBluetoothLEAdvertisement** value) override {
    *value = Ref<Advertisement>(ad_).detach();
    return S_OK;
  }

 private:
  static HRESULT flag(boolean* value, bool set) {
    *value = set;
    return S_OK;
  }

  UINT64 address_;
  Ref<Advertisement> ad_;
};

// Tells why a watcher ended. Success goes with a Stop by the central and with the "stop_success"
// fault, so the error alone does not tell those two apart.
class StoppedArgs final : public Counted<adv::IBluetoothLEAdvertisementWatcherStoppedEventArgs> {
 public:
  explicit StoppedArgs(bt::BluetoothError error) : error_{error} {}
  HRESULT STDMETHODCALLTYPE get_Error(bt::BluetoothError* value) override {
    *value = error_;
    return S_OK;
  }

 private:
  bt::BluetoothError error_;
};

// Declared ahead because Watcher::Start calls it, while its body needs tick(), which in turn needs
// the whole Watcher class.
void start_advertising();

// A scan and its handlers. Its place in the world's set decides whether ticks reach it, and
// status_ decides whether Stop has anything to end; Start and Stop change both in one locked step.
// Handlers are called on the radio thread.
class Watcher final : public Counted<adv::IBluetoothLEAdvertisementWatcher> {
 public:
  Watcher() : filter_{com::make<Filter>()} {}
  // A watcher that was released without Stop leaves the set here, so later ticks do not find it.
  // If it is not in the set, nothing is removed.
  ~Watcher() override {
    std::lock_guard lock{world().mutex};
    world().watchers.erase(this);
  }

  Handlers<ReceivedHandler> received;
  Handlers<StoppedHandler> stopped;

  // On the radio thread: what a started watcher hears.
  void hear(UINT64 address, const Ref<Advertisement>& ad) {
    // Service UUIDs alone decide; a name set on the filter is not compared. An empty filter admits
    // both peripherals. A filter with SERVICE rejects the decoy, and one with both service UUIDs
    // rejects both, since each of them advertises just one.
    const auto heard = ad->uuids();
    for (const auto& wanted : filter_->uuids()) {
      if (std::find(heard.begin(), heard.end(), wanted) == heard.end()) {
        return;  // the filter's advertisement must be contained in what is heard
      }
    }
    for (auto& handler : received.all()) {
      // Made inside the loop, so each handler has its own arguments while the advertisement in
      // them is shared.
      auto args = com::make<ReceivedArgs>(address, ad);
      handler->Invoke(this, args.get());
    }
  }
  // Called from jobs on the radio thread with the world's mutex free, so a handler may start the
  // watcher again or read its status.
  void raise_stopped(bt::BluetoothError error) {
    for (auto& handler : stopped.all()) {
      auto args = com::make<StoppedArgs>(error);
      handler->Invoke(this, args.get());
    }
  }

  HRESULT STDMETHODCALLTYPE get_MinSamplingInterval(INT64* value) override { return span(value); }
  HRESULT STDMETHODCALLTYPE get_MaxSamplingInterval(INT64* value) override { return span(value); }
  HRESULT STDMETHODCALLTYPE get_MinOutOfRangeTimeout(INT64* value) override { return span(value); }
  HRESULT STDMETHODCALLTYPE get_MaxOutOfRangeTimeout(INT64* value) override { return span(value); }
  HRESULT STDMETHODCALLTYPE get_Status(adv::BluetoothLEAdvertisementWatcherStatus* value) override {
    std::lock_guard lock{world().mutex};
    *value = status_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_ScanningMode(adv::BluetoothLEScanningMode* value) override {
    *value = mode_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_ScanningMode(adv::BluetoothLEScanningMode value) override {
    mode_ = value;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_SignalStrengthFilter(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_SignalStrengthFilter(IInspectable*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AdvertisementFilter(adv::IBluetoothLEAdvertisementFilter** value) override {
    *value = Ref<Filter>(filter_).detach();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AdvertisementFilter(adv::IBluetoothLEAdvertisementFilter*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE Start() override {
    auto& w = world();
    // Held to the end of the call. The radio thread, which needs it to collect watchers, therefore
    // cannot see a half-started one.
    std::unique_lock lock{w.mutex};
    std::string uuids;
    for (const auto& uuid : filter_->uuids()) {
      uuids.append(" ").append(winrt::uuid_text(uuid));
    }
    // Written before the faults are examined, so attempts that fail are logged as well. A passive
    // scan without a filter gives "scan passive"; otherwise the filter's UUIDs follow in order.
    w.record(std::string{"scan "} + (mode_ == adv::BluetoothLEScanningMode_Active ? "active" : "passive") + uuids);
    if (w.fault == "start_off") {
      return static_cast<HRESULT>(0x800710DFL);  // ERROR_DEVICE_NOT_AVAILABLE: the radio is switched off
    }
    if (w.fault == "silent_stop" || w.fault == "stop_success") {
      // Windows accepts the start and hears nothing; a moment later the
      // watcher is over, with Stopped (no error) or without a word.
      status_ = adv::BluetoothLEAdvertisementWatcherStatus_Started;
      const bool silent = w.fault == "silent_stop";
      // Keeps the watcher alive until the thread is done with it, even if the central lets it go
      // during the 200 ms.
      auto self = Ref<Watcher>::share(this);
      std::thread{[self, silent] {
        Sleep(200);
        {
          std::lock_guard held{world().mutex};
          // The central has stopped the watcher during the wait, and Stop has set the status and
          // posted its event already. Going on would overwrite that status and report a second
          // end.
          if (self->status_ != adv::BluetoothLEAdvertisementWatcherStatus_Started) {
            return;
          }
          self->status_ = silent ? adv::BluetoothLEAdvertisementWatcherStatus_Aborted
                                 : adv::BluetoothLEAdvertisementWatcherStatus_Stopped;
        }
        // In the silent case the status is the only trace: it reads Aborted, and a central that
        // waits for the event alone does not notice.
        if (!silent) {
          radio().post([self] { self->raise_stopped(bt::BluetoothError_Success); });
        }
      }}.detach();
      return S_OK;
    }
    if (w.fault == "radio_off" || w.fault == "denied") {
      // Windows accepts the start, then stops the watcher from its own thread.
      status_ = adv::BluetoothLEAdvertisementWatcherStatus_Aborted;
      const auto error = w.fault == "denied" ? bt::BluetoothError_DisabledByUser : bt::BluetoothError_RadioNotAvailable;
      auto self = Ref<Watcher>::share(this);
      // Queued, so the handler runs on the radio thread and not within Start. By then the status
      // has been Aborted since before Start returned, and a Stop in the meantime finds nothing
      // running.
      radio().post([self, error] { self->raise_stopped(error); });
      return S_OK;
    }
    status_ = adv::BluetoothLEAdvertisementWatcherStatus_Started;
    // Only this path enters the set. A watcher started under one of the faults above reports a
    // start but is passed over by the ticks and hears nothing.
    w.watchers.insert(this);
    start_advertising();
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Stop() override {
    auto& w = world();
    std::lock_guard lock{w.mutex};
    // Stopping a watcher that was not started, has stopped or was aborted succeeds and raises
    // nothing, so each start leads to no more than one event from here.
    if (status_ != adv::BluetoothLEAdvertisementWatcherStatus_Started) {
      return S_OK;
    }
    status_ = adv::BluetoothLEAdvertisementWatcherStatus_Stopped;
    // A tick that copied the set earlier may still call this watcher's handlers. The Stopped event
    // is queued behind that tick, so it comes after such a late advertisement.
    w.watchers.erase(this);
    auto self = Ref<Watcher>::share(this);
    radio().post([self] { self->raise_stopped(bt::BluetoothError_Success); });
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE add_Received(ReceivedHandler* handler, EventRegistrationToken* token) override {
    if (handler == nullptr) {
      return E_INVALIDARG;
    }
    *token = received.add(handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_Received(EventRegistrationToken token) override { return received.remove(token); }
  HRESULT STDMETHODCALLTYPE add_Stopped(StoppedHandler* handler, EventRegistrationToken* token) override {
    if (handler == nullptr) {
      return E_INVALIDARG;
    }
    *token = stopped.add(handler);
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE remove_Stopped(EventRegistrationToken token) override { return stopped.remove(token); }

 private:
  // The four interval and timeout limits are plain zeros; nothing here computes with them.
  static HRESULT span(INT64* value) {
    *value = 0;
    return S_OK;
  }

  Ref<Filter> filter_;
  adv::BluetoothLEScanningMode mode_ = adv::BluetoothLEScanningMode_Passive;
  adv::BluetoothLEAdvertisementWatcherStatus status_ = adv::BluetoothLEAdvertisementWatcherStatus_Created;
};

// Every 50 ms while a watcher runs: the decoy advertises, then the phone
// (unless it is connected, when it stops advertising).
void tick() {
  // Runs on the radio thread. The watchers are held by reference and called after the lock is
  // gone, because a Received handler may call Stop, which takes the world's mutex.
  std::vector<Ref<Watcher>> watchers;
  bool phone_advertises = false;
  {
    auto& w = world();
    std::lock_guard lock{w.mutex};
    for (auto* watcher : w.watchers) {
      watchers.push_back(Ref<Watcher>::share(watcher));
    }
    // Sampled once, so the watchers of one tick agree on whether the phone is advertising. After
    // the link ends, the next tick brings it back.
    phone_advertises = !w.connected;
  }
  if (watchers.empty()) {
    return;
  }
  // Both carry the same name and differ in their service UUID, so a central cannot pick out the
  // phone by name. One pair serves all watchers of the tick.
  const auto decoy = com::make<Advertisement>(L"Lofthaven", *winrt::parse_uuid(DECOY_SERVICE));
  const auto phone = com::make<Advertisement>(L"Lofthaven", *winrt::parse_uuid(SERVICE));
  for (auto& watcher : watchers) {
    // The decoy comes first on purpose of the order: a central that takes the first advertisement
    // it hears, without a filter, ends up with the decoy.
    watcher->hear(DECOY_ADDRESS, decoy);
    if (phone_advertises) {
      watcher->hear(PHONE_ADDRESS, phone);
    }
  }
}

// One thread for the whole process keeps the advertising interval.
void start_advertising() {
  static std::once_flag once;
  // The first start creates the thread, and it outlives the watcher. It posts a tick every 50 ms
  // even with no watcher started; tick then finds an empty set and returns.
  std::call_once(once, [] {
    std::thread{[] {
      for (;;) {
        Sleep(50);
        radio().post(tick);
      }
    }}.detach();
  });
}

// Describes a radio that can do what a central asks for. It holds no state, so each
// GetDefaultAsync can answer with a new object.
class Adapter final : public Counted<bt::IBluetoothAdapter> {
 public:
  HRESULT STDMETHODCALLTYPE get_DeviceId(HSTRING* value) override {
    *value = make_string(L"BluetoothAdapter#stand-in");
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_BluetoothAddress(UINT64* value) override {
    *value = 0x0000c0ffee01ULL;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_IsClassicSupported(boolean* value) override { return yes(value); }
  HRESULT STDMETHODCALLTYPE get_IsLowEnergySupported(boolean* value) override { return yes(value); }
  HRESULT STDMETHODCALLTYPE get_IsPeripheralRoleSupported(boolean* value) override { return yes(value); }
  HRESULT STDMETHODCALLTYPE get_IsCentralRoleSupported(boolean* value) override { return yes(value); }
  HRESULT STDMETHODCALLTYPE get_IsAdvertisementOffloadSupported(boolean* value) override {
    *value = false;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE GetRadioAsync(IInspectable**) override { return E_NOTIMPL; }

 private:
  static HRESULT yes(boolean* value) {
    *value = true;
    return S_OK;
  }
};

// Adapters are reached through GetDefaultAsync alone; activating the class directly and looking
// one up by id are not implemented.
class AdapterStatics final : public Counted<IActivationFactory, bt::IBluetoothAdapterStatics> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeviceSelector(HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING, wf::IAsyncOperation<bt::BluetoothAdapter*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDefaultAsync(wf::IAsyncOperation<bt::BluetoothAdapter*>** op) override {
    // The return type is spelled out because the two returns differ: one is a null pointer, the
    // other a Ref to Adapter. Making the Adapter under the lock is possible because its
    // constructor does not take the world's mutex.
    return later(op, []() -> Ref<bt::IBluetoothAdapter> {
      std::lock_guard lock{world().mutex};
      if (world().fault == "no_radio") {
        return nullptr;  // Windows answers a machine without a radio with no adapter at all
      }
      return com::make<Adapter>();
    });
  }
};

// Turns addresses into device objects, with or without an address type. Each successful lookup
// makes a new Device, so two lookups of the phone give two objects that share its one link.
// Neither form connects; that waits for a service lookup.
class DeviceStatics final
    : public Counted<IActivationFactory, bt::IBluetoothLEDeviceStatics, bt::IBluetoothLEDeviceStatics2> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FromIdAsync(HSTRING, wf::IAsyncOperation<bt::BluetoothLEDevice*>**) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE FromBluetoothAddressAsync(UINT64 address,
                                                      wf::IAsyncOperation<bt::BluetoothLEDevice*>** op) override {
    return later(op, [address]() -> Ref<bt::IBluetoothLEDevice> {
      if (address != PHONE_ADDRESS && address != DECOY_ADDRESS) {
        return nullptr;  // never heard of: Windows completes with no device
      }
      {
        // The lock must be gone before the Device is made below, since its constructor registers
        // the object under the same mutex.
        std::lock_guard lock{world().mutex};
        // Applies to the phone alone, the peripheral with a random address. The log line lets a
        // test see that the central used the form without a type.
        if (world().fault == "random_address" && address_type(address) == bt::BluetoothAddressType_Random) {
          world().record("lookup without address type");
          return nullptr;  // a random address is not found without its type
        }
      }
      return com::make<Device>(address);
    });
  }
  HRESULT STDMETHODCALLTYPE GetDeviceSelector(HSTRING*) override { return E_NOTIMPL; }

  HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromPairingState(boolean, HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromConnectionStatus(bt::BluetoothConnectionStatus, HSTRING*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromDeviceName(HSTRING, HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromBluetoothAddress(UINT64, HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromBluetoothAddressWithBluetoothAddressType(UINT64,
                                                                                          bt::BluetoothAddressType,
                                                                                          HSTRING*) override {
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE GetDeviceSelectorFromAppearance(IInspectable*, HSTRING*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FromBluetoothAddressWithBluetoothAddressTypeAsync(
      UINT64 address, bt::BluetoothAddressType type, wf::IAsyncOperation<bt::BluetoothLEDevice*>** op) override {
    return later(op, [address, type]() -> Ref<bt::IBluetoothLEDevice> {
      // The type must match address_type: the phone answers to Random and the decoy to Public.
      // This form ignores the "random_address" fault, so it is the way to the phone while that
      // fault is in force.
      if ((address != PHONE_ADDRESS && address != DECOY_ADDRESS) || type != address_type(address)) {
        return nullptr;  // not a device of that address and type
      }
      return com::make<Device>(address);
    });
  }
};

// Opens sessions from a device id. The id is all that links a session to its peripheral; no device
// object is asked for or kept.
class SessionStatics final : public Counted<IActivationFactory, gatt::IGattSessionStatics> {
 public:
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE FromDeviceIdAsync(bt::IBluetoothDeviceId* id,
                                              wf::IAsyncOperation<gatt::GattSession*>** op) override {
    if (id == nullptr) {
      return E_INVALIDARG;
    }
    // The id is read before the call returns, so the job needs neither the id object nor a
    // reference to it.
    HSTRING text = nullptr;
    if (FAILED(id->get_Id(&text))) {
      return E_INVALIDARG;
    }
    UINT32 length = 0;
    const wchar_t* raw = WindowsGetStringRawBuffer(text, &length);
    const std::wstring name(raw != nullptr ? raw : L"", length);
    // get_Id handed over an owned string; its text has been copied into `name`, so it can be freed
    // here.
    WindowsDeleteString(text);
    // Any text but the phone's opens a session on the decoy. Such a session exists and is logged,
    // but it reads Closed and does not maintain the link.
    const UINT64 address = name == L"BluetoothLE#phone" ? PHONE_ADDRESS : DECOY_ADDRESS;
    return later(op, [address]() -> Ref<gatt::IGattSession> {
      {
        // The block releases the mutex before the Session is made, whose constructor takes it
        // again.
        std::lock_guard lock{world().mutex};
        world().record(std::string{"session "} + (address == PHONE_ADDRESS ? "phone" : "decoy"));
      }
      return com::make<Session>(address);
    });
  }
};

class WatcherFactory final : public Counted<IActivationFactory> {
 public:
  // Watchers are made by activation and need no statics. The cast goes by way of the watcher's own
  // interface to reach its IInspectable, and detach passes the one reference to the caller.
  HRESULT STDMETHODCALLTYPE ActivateInstance(IInspectable** instance) override {
    *instance =
        static_cast<IInspectable*>(static_cast<adv::IBluetoothLEAdvertisementWatcher*>(com::make<Watcher>().detach()));
    return S_OK;
  }
};

// --- The control channel -----------------------------------------------------

std::string state_line() {
  // Gathers the numbers for the `state` command. For a phone that is connected and subscribed the
  // reply starts "connected=1 notifying=1", followed by the three counts.
  auto& w = world();
  std::size_t handlers = 0;
  std::ostringstream out;
  {
    // Keeps the objects in the sets while their handlers are counted, since their destructors need
    // the same mutex to leave. The locks of the handler lists are taken inside it.
    std::lock_guard lock{w.mutex};
    for (auto* d : w.devices) {
      handlers += d->status_changed.size() + d->services_changed.size();
    }
    for (auto* session : w.sessions) {
      handlers += session->status_changed.size();
    }
    for (auto* c : w.shot_chars) {
      handlers += c->value_changed.size();
    }
    // Only started watchers are in this set, so handlers left on a stopped watcher do not show in
    // the total.
    for (auto* watcher : w.watchers) {
      handlers += watcher->received.size() + watcher->stopped.size();
    }
    out << "connected=" << w.connected << " notifying=" << w.notifying;
  }
  long threads = 0;
  // A thread snapshot covers the whole system, whatever process id is passed, so the loop has to
  // pick out this process's threads. If no snapshot can be taken the count stays 0.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot != INVALID_HANDLE_VALUE) {
    THREADENTRY32 entry{};
    // Thread32First fails unless the size is filled in beforehand.
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
      // The comparison adds 1 for a thread of this process and 0 for any other.
      threads += entry.th32OwnerProcessID == GetCurrentProcessId();
    }
    CloseHandle(snapshot);
  }
  // Read after the lock was released, so the object count may belong to a slightly later moment
  // than the link state in the same line.
  out << " objects=" << live_objects.load() << " handlers=" << handlers << " threads=" << threads;
  return out.str();
}

// Carries out one line of the control protocol and returns its reply. It runs on the control
// server's thread, and once at startup for the fault from the environment. "ok" after an event
// command means that the event was queued, not that handlers have run.
std::string command(const std::string& line) {
  std::istringstream in{line};
  std::string verb, arg;
  in >> verb >> arg;
  auto& w = world();
  if (verb == "notify") {
    auto bytes = unhex(arg);
    if (!bytes) {
      return "error not hex";
    }
    std::vector<Ref<gatt::IGattCharacteristic>> targets;
    {
      // Checks the link and collects the targets in one locked step. The references keep the
      // characteristics alive until the radio thread gets to them.
      std::lock_guard lock{w.mutex};
      if (!w.connected || !w.notifying) {
        return "error not subscribed";
      }
      for (auto* c : w.shot_chars) {
        targets.push_back(Ref<gatt::IGattCharacteristic>::share(c));
      }
    }
    radio().post([targets, bytes = *bytes] {
      {
        // Checked again because the central may have unsubscribed, or the phone been lost, between
        // the reply and this job. The notification is then dropped although the command answered
        // "ok".
        std::lock_guard lock{world().mutex};
        if (!world().connected || !world().notifying) {
          return;  // gone before the notification went out
        }
      }
      for (const auto& c : targets) {
        static_cast<Characteristic*>(c.get())->notify(bytes);
      }
    });
    return "ok";
  }
  if (verb == "lose") {
    {
      std::lock_guard lock{w.mutex};
      if (!w.connected) {
        return "error not connected";
      }
      w.connected = false;
      w.notifying = false;
      w.record("lost");
      // Ends every device object's part in the link, so after a reconnect each must look up a
      // service again before it reads Connected.
      for (auto* d : w.devices) {
        d->end_session();
      }
    }
    Device::raise_all_status();
    return "ok";
  }
  if (verb == "fault") {
    // Names outside this set are refused, so a misspelled fault gives an error instead of leaving
    // a test to run without one.
    static const std::set<std::string> known{"none",        "radio_off",    "no_radio", "denied",         "refuse",
                                             "gatt_fail",   "unreachable",  "blip",     "random_address", "start_off",
                                             "silent_stop", "stop_success", "threads",  "idle_drop"};
    if (known.count(arg) == 0) {
      return "error unknown fault";
    }
    // Keeps its value when no number follows: "fault unreachable" gives 3 and "fault unreachable
    // 1" gives 1. Other faults ignore the number.
    int count = 3;
    in >> count;
    std::lock_guard lock{w.mutex};
    // "none" is stored as the empty string, which matches none of the fault tests. Setting any
    // fault replaces the one before and also resets the Unreachable count.
    w.fault = arg == "none" ? "" : arg;
    w.unreachable_left = arg == "unreachable" ? count : 0;
    return "ok";
  }
  if (verb == "services_changed") {
    std::vector<Ref<bt::IBluetoothLEDevice>> phones;
    {
      std::lock_guard lock{w.mutex};
      if (!w.connected) {
        return "error not connected";
      }
      // The old characteristic notifies no more.
      w.notifying = false;
      w.record("services changed");
      // Only objects that take part in the link are told. The link stays up, so the central has to
      // look up the service and characteristic again and subscribe anew before shots arrive.
      for (auto* d : w.devices) {
        if (d->holds_link()) {
          phones.push_back(Ref<bt::IBluetoothLEDevice>::share(d));
        }
      }
    }
    // The references keep the devices alive until the event is raised. The handlers run after the
    // lock is released and on the radio thread, like other events.
    radio().post([phones] {
      for (const auto& d : phones) {
        static_cast<Device*>(d.get())->raise_services_changed();
      }
    });
    return "ok";
  }
  if (verb == "log") {
    // Held while the reply is put together, because other threads may append to the log meanwhile.
    std::lock_guard lock{w.mutex};
    return lofthaven::stand_in::log_reply(w.log);
  }
  if (verb == "state") {
    return state_line();
  }
  return "error unknown command";
}

void start_once() {
  static std::once_flag once;
  // Happens at the first activation request, before any factory is handed out, so the log file is
  // open and the fault is set before the central can do anything. The control server comes last
  // and finds both in place.
  std::call_once(once, [] {
    if (const char* path = std::getenv("LOFTHAVEN_PHONE_LOG")) {
      // Scoped to this block, so it is released before command() below takes the same mutex.
      std::lock_guard lock{world().mutex};
      world().log_file = std::fopen(path, "ab");  // binary: lines end in \n alone
    }
    if (const char* fault = std::getenv("LOFTHAVEN_PHONE_FAULT")) {
      // Goes through the command parser, so the variable may carry a count as well: "unreachable
      // 5" works. The reply is dropped, and an unknown name leaves no fault in force.
      command(std::string{"fault "} + fault);
    }
    if (const char* port = std::getenv("LOFTHAVEN_PHONE_CONTROL")) {
      const auto number = static_cast<unsigned short>(std::atoi(port));
      // atoi gives 0 for text that is not a number, and no server is started then.
      if (number != 0) {
        std::thread{[number] { lofthaven::stand_in::serve_control("winrt_phone", number, command); }}.detach();
      }
    }
  });
}

}  // namespace

// The entry point through which combase asks for a class's factory. The class name must match
// exactly; a known one yields a new factory whose reference passes to the caller, and any other
// leaves *factory null.
extern "C" __declspec(dllexport) HRESULT WINAPI
    DllGetActivationFactory(HSTRING class_id, IActivationFactory** factory) {
  if (factory == nullptr) {
    return E_POINTER;
  }
  *factory = nullptr;
  // Before the name is checked, so even a request for an unknown class sets up the log and the
  // control channel.
  start_once();
  UINT32 length = 0;
  // The buffer belongs to class_id, which stays the caller's, so it is copied into `name` and not
  // freed here.
  const wchar_t* raw = WindowsGetStringRawBuffer(class_id, &length);
  const std::wstring name(raw != nullptr ? raw : L"", length);
  if (name == L"Windows.Devices.Bluetooth.BluetoothAdapter") {
    *factory = com::make<AdapterStatics>().detach();
  } else if (name == L"Windows.Devices.Bluetooth.BluetoothLEDevice") {
    *factory = com::make<DeviceStatics>().detach();
  } else if (name == L"Windows.Devices.Bluetooth.GenericAttributeProfile.GattSession") {
    *factory = com::make<SessionStatics>().detach();
  } else if (name == L"Windows.Devices.Bluetooth.Advertisement.BluetoothLEAdvertisementWatcher") {
    *factory = com::make<WatcherFactory>().detach();
  } else {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  return S_OK;
}

// Threads of ours run until the process ends: never unloaded.
extern "C" __declspec(dllexport) HRESULT WINAPI DllCanUnloadNow() { return S_FALSE; }
