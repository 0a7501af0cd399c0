// The Bluetooth LE central on macOS: CoreBluetooth, from Objective-C++ with
// manual retain/release and no blocks, so the same file builds with Apple's
// clang against the SDK and with Debian's clang against GNUstep.
//
// Threading: the CBCentralManager delivers its delegate calls on a private
// serial dispatch queue (never the main queue: the console program's main
// thread runs the engine's loop, not the main run loop). A delegate call
// copies what it needs and posts it to the engine's executor through a Port;
// the engine thread keeps all the state and makes the calls into
// CoreBluetooth. A Port, once closed, posts nothing more, and a Gate stops
// posts once the engine's io_context has shut down, so nothing of ours runs
// after close.
//
// Delegates are owned here. CoreBluetooth does not retain them, so each is
// taken off its object first, cut from its Port, and released on the queue,
// after any delegate call already under way there.
#import <CoreBluetooth/CoreBluetooth.h>
#import <Foundation/Foundation.h>

#include <dispatch/dispatch.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "platform/central.hpp"

namespace lofthaven::platform {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// What a golfer can act on.
constexpr char POWERED_OFF[] = "Bluetooth is turned off (turn it on in System Settings > Bluetooth)";
constexpr char UNAUTHORIZED[] =
    "macOS has not allowed the bridge to use Bluetooth (allow it in System Settings > Privacy & Security > "
    "Bluetooth)";
constexpr char UNSUPPORTED[] = "this Mac has no Bluetooth LE";
constexpr char NOT_CONNECTED[] = "the iPhone is not connected";

// CoreBluetooth never gives up on a connection by itself.
constexpr auto CONNECT_LIMIT = std::chrono::seconds{10};

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

std::string text(NSString* string) {
  const char* utf8 = string != nil ? [string UTF8String] : nullptr;
  return utf8 != nullptr ? std::string{utf8} : std::string{};
}

std::string uuid_text(CBUUID* uuid) { return lower(text([uuid UUIDString])); }

std::string error_text(NSError* error) {
  if (error == nil) {
    return "no reason given";
  }
  return text([error localizedDescription]) + ", error " + std::to_string(static_cast<long>([error code]));
}

// An autorelease pool for the length of a scope: the engine thread has none
// of its own, and Foundation hands out autoreleased objects.
class Pool {
 public:
  Pool() : pool_{[[NSAutoreleasePool alloc] init]} {}
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;
  ~Pool() { [pool_ drain]; }

 private:
  NSAutoreleasePool* pool_;
};

// A strong reference to an Objective-C object.
template <typename T>
class Retained {
 public:
  Retained() = default;
  explicit Retained(T* object) : object_{object != nil ? [object retain] : nil} {}
  Retained(const Retained& other) : Retained{other.object_} {}
  Retained(Retained&& other) noexcept : object_{other.object_} { other.object_ = nil; }
  Retained& operator=(Retained other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Retained() { [object_ release]; }
  [[nodiscard]] T* get() const { return object_; }
  explicit operator bool() const { return object_ != nil; }

 private:
  T* object_ = nil;
};

// Whether the engine's io_context still takes posts from the queue. It
// closes when the context shuts down; a delegate call that arrives later is
// dropped, its closure kept, as destroying it could touch the context.
// (Its service identity comes from Asio's base class: Objective-C takes the
// usual member name, `id`, for itself.)
class Gate final : public asio::detail::execution_context_service_base<Gate> {
 public:
  struct State {
    std::mutex mutex;
    bool open = true;
  };

  explicit Gate(asio::execution_context& context) : execution_context_service_base{context} {}
  [[nodiscard]] std::shared_ptr<State> state() const { return state_; }

  static std::shared_ptr<State> of(const asio::any_io_executor& executor) {
    return asio::use_service<Gate>(asio::query(executor, asio::execution::context)).state();
  }

 private:
  void shutdown() override {
    std::lock_guard lock{state_->mutex};
    state_->open = false;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Where one delegate's calls go: the engine thread, until closed.
class Port : public std::enable_shared_from_this<Port> {
 public:
  explicit Port(asio::any_io_executor executor) : executor_{std::move(executor)}, gate_{Gate::of(executor_)} {}

  // Runs `f` on the engine thread unless the port is closed by then.
  void post(std::function<void()> f) {
    std::lock_guard lock{mutex_};
    if (closed_) {
      return;
    }
    std::lock_guard open{gate_->mutex};
    if (!gate_->open) {
      new std::function<void()>(std::move(f));  // kept: see Gate
      return;
    }
    asio::post(executor_, [self = shared_from_this(), f = std::move(f)] {
      if (!self->is_closed()) {
        f();
      }
    });
  }

  // Once it returns, no delegate call posts again.
  void close() {
    std::lock_guard lock{mutex_};
    closed_ = true;
  }

  [[nodiscard]] bool is_closed() {
    std::lock_guard lock{mutex_};
    return closed_;
  }

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<Gate::State> gate_;
  std::mutex mutex_;
  bool closed_ = false;
};

// The engine-side targets of the delegate calls.
class ManagerEvents {
 public:
  ManagerEvents() = default;
  ManagerEvents(const ManagerEvents&) = delete;
  ManagerEvents& operator=(const ManagerEvents&) = delete;
  ManagerEvents(ManagerEvents&&) = delete;
  ManagerEvents& operator=(ManagerEvents&&) = delete;
  virtual ~ManagerEvents() = default;
  virtual void on_state(CBManagerState state) = 0;
  virtual void on_discovered(Retained<CBPeripheral> peripheral, std::string id, std::optional<std::string> name,
                             BleAdvertisement advertisement) = 0;
  virtual void on_connected(const std::string& id) = 0;
  virtual void on_connect_failed(const std::string& id, std::string reason) = 0;
  virtual void on_disconnected(const std::string& id) = 0;
};

class PeripheralEvents {
 public:
  PeripheralEvents() = default;
  PeripheralEvents(const PeripheralEvents&) = delete;
  PeripheralEvents& operator=(const PeripheralEvents&) = delete;
  PeripheralEvents(PeripheralEvents&&) = delete;
  PeripheralEvents& operator=(PeripheralEvents&&) = delete;
  virtual ~PeripheralEvents() = default;
  virtual void on_services(std::vector<Retained<CBService>> services, std::optional<std::string> error) = 0;
  virtual void on_characteristics(std::string service, std::vector<Retained<CBCharacteristic>> characteristics,
                                  std::optional<std::string> error) = 0;
  virtual void on_notify_state(std::string uuid, bool notifying, std::optional<std::string> error) = 0;
  virtual void on_value(std::string uuid, Bytes value) = 0;
  virtual void on_ready_to_write() = 0;
  virtual void on_services_modified() = 0;
};

// The delegate's back-pointer: the port its calls go through and the engine
// object they reach there. Cleared (closed) before the delegate is released.
template <typename Events>
struct Target {
  std::shared_ptr<Port> port;
  Events* events;  // engine thread only; alive while the port is open
};

}  // namespace
}  // namespace lofthaven::platform

using lofthaven::Bytes;
using lofthaven::platform::ManagerEvents;
using lofthaven::platform::PeripheralEvents;
using lofthaven::platform::Retained;
using lofthaven::platform::Target;

@interface LofthavenCentralDelegate : NSObject <CBCentralManagerDelegate> {
  Target<ManagerEvents>* target_;
}
- (instancetype)initWithTarget:(Target<ManagerEvents>*)target;
@end

@implementation LofthavenCentralDelegate
- (instancetype)initWithTarget:(Target<ManagerEvents>*)target {
  self = [super init];
  if (self != nil) {
    target_ = target;
  }
  return self;
}

- (void)dealloc {
  delete target_;
  [super dealloc];
}

- (void)post:(std::function<void(ManagerEvents&)>)f {
  Target<ManagerEvents>* target = target_;
  target->port->post([events = target->events, f = std::move(f)] { f(*events); });
}

- (void)centralManagerDidUpdateState:(CBCentralManager*)central {
  const CBManagerState state = [central state];
  [self post:[state](ManagerEvents& events) { events.on_state(state); }];
}

- (void)centralManager:(CBCentralManager*)central
    didDiscoverPeripheral:(CBPeripheral*)peripheral
        advertisementData:(NSDictionary*)advertisementData
                     RSSI:(NSNumber*)RSSI {
  (void)central;
  (void)RSSI;
  lofthaven::BleAdvertisement advertisement;
  id local_name = [advertisementData objectForKey:CBAdvertisementDataLocalNameKey];
  if ([local_name isKindOfClass:[NSString class]]) {
    advertisement.local_name = lofthaven::platform::text(local_name);
  }
  id uuids = [advertisementData objectForKey:CBAdvertisementDataServiceUUIDsKey];
  if ([uuids isKindOfClass:[NSArray class]]) {
    for (NSUInteger i = 0; i < [uuids count]; ++i) {
      id uuid = [uuids objectAtIndex:i];
      if ([uuid isKindOfClass:[CBUUID class]]) {
        advertisement.service_uuids.push_back(lofthaven::platform::uuid_text(uuid));
      }
    }
  }
  std::optional<std::string> name;
  if ([peripheral name] != nil) {
    name = lofthaven::platform::text([peripheral name]);
  }
  // A Mac never shows a device's address: its identifier stands in for it.
  std::string id = lofthaven::platform::text([[peripheral identifier] UUIDString]);
  [self post:[peripheral = Retained<CBPeripheral>{peripheral}, id = std::move(id), name = std::move(name),
              advertisement = std::move(advertisement)](ManagerEvents& events) mutable {
    events.on_discovered(std::move(peripheral), std::move(id), std::move(name), std::move(advertisement));
  }];
}

- (void)centralManager:(CBCentralManager*)central didConnectPeripheral:(CBPeripheral*)peripheral {
  (void)central;
  std::string id = lofthaven::platform::text([[peripheral identifier] UUIDString]);
  [self post:[id = std::move(id)](ManagerEvents& events) { events.on_connected(id); }];
}

- (void)centralManager:(CBCentralManager*)central
    didFailToConnectPeripheral:(CBPeripheral*)peripheral
                         error:(NSError*)error {
  (void)central;
  std::string id = lofthaven::platform::text([[peripheral identifier] UUIDString]);
  std::string reason = lofthaven::platform::error_text(error);
  [self post:[id = std::move(id), reason = std::move(reason)](ManagerEvents& events) mutable {
    events.on_connect_failed(id, std::move(reason));
  }];
}

- (void)centralManager:(CBCentralManager*)central didDisconnectPeripheral:(CBPeripheral*)peripheral error:(NSError*)error {
  (void)central;
  (void)error;
  std::string id = lofthaven::platform::text([[peripheral identifier] UUIDString]);
  [self post:[id = std::move(id)](ManagerEvents& events) { events.on_disconnected(id); }];
}
@end

@interface LofthavenPeripheralDelegate : NSObject <CBPeripheralDelegate> {
  Target<PeripheralEvents>* target_;
}
- (instancetype)initWithTarget:(Target<PeripheralEvents>*)target;
@end

@implementation LofthavenPeripheralDelegate
- (instancetype)initWithTarget:(Target<PeripheralEvents>*)target {
  self = [super init];
  if (self != nil) {
    target_ = target;
  }
  return self;
}

- (void)dealloc {
  delete target_;
  [super dealloc];
}

- (void)post:(std::function<void(PeripheralEvents&)>)f {
  Target<PeripheralEvents>* target = target_;
  target->port->post([events = target->events, f = std::move(f)] { f(*events); });
}

static std::optional<std::string> failure(NSError* error) {
  if (error == nil) {
    return std::nullopt;
  }
  return lofthaven::platform::error_text(error);
}

- (void)peripheral:(CBPeripheral*)peripheral didDiscoverServices:(NSError*)error {
  std::vector<Retained<CBService>> services;
  NSArray* list = [peripheral services];
  for (NSUInteger i = 0; i < [list count]; ++i) {
    services.emplace_back([list objectAtIndex:i]);
  }
  [self post:[services = std::move(services), error = failure(error)](PeripheralEvents& events) mutable {
    events.on_services(std::move(services), std::move(error));
  }];
}

- (void)peripheral:(CBPeripheral*)peripheral didDiscoverCharacteristicsForService:(CBService*)service error:(NSError*)error {
  (void)peripheral;
  std::vector<Retained<CBCharacteristic>> characteristics;
  NSArray* list = [service characteristics];
  for (NSUInteger i = 0; i < [list count]; ++i) {
    characteristics.emplace_back([list objectAtIndex:i]);
  }
  std::string uuid = lofthaven::platform::uuid_text([service UUID]);
  [self post:[uuid = std::move(uuid), characteristics = std::move(characteristics),
              error = failure(error)](PeripheralEvents& events) mutable {
    events.on_characteristics(std::move(uuid), std::move(characteristics), std::move(error));
  }];
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateNotificationStateForCharacteristic:(CBCharacteristic*)characteristic
                                          error:(NSError*)error {
  (void)peripheral;
  std::string uuid = lofthaven::platform::uuid_text([characteristic UUID]);
  const bool notifying = [characteristic isNotifying] != NO;
  [self post:[uuid = std::move(uuid), notifying, error = failure(error)](PeripheralEvents& events) mutable {
    events.on_notify_state(std::move(uuid), notifying, std::move(error));
  }];
}

- (void)peripheral:(CBPeripheral*)peripheral
    didUpdateValueForCharacteristic:(CBCharacteristic*)characteristic
                              error:(NSError*)error {
  (void)peripheral;
  if (error != nil) {
    return;
  }
  // The characteristic's value changes with the next notification: copy it now.
  NSData* data = [characteristic value];
  Bytes value;
  if (data != nil && [data length] > 0) {
    value.assign(static_cast<const char*>([data bytes]), [data length]);
  }
  std::string uuid = lofthaven::platform::uuid_text([characteristic UUID]);
  [self post:[uuid = std::move(uuid), value = std::move(value)](PeripheralEvents& events) mutable {
    events.on_value(std::move(uuid), std::move(value));
  }];
}

- (void)peripheralIsReadyToSendWriteWithoutResponse:(CBPeripheral*)peripheral {
  (void)peripheral;
  [self post:[](PeripheralEvents& events) { events.on_ready_to_write(); }];
}

- (void)peripheral:(CBPeripheral*)peripheral didModifyServices:(NSArray*)invalidatedServices {
  (void)peripheral;
  (void)invalidatedServices;
  [self post:[](PeripheralEvents& events) { events.on_services_modified(); }];
}
@end

namespace lofthaven::platform {
namespace {

void release_object(void* object) {
  Pool pool;
  [static_cast<id>(object) release];
}

// Releases `object` on `queue`, after any delegate call under way there.
void release_on(dispatch_queue_t queue, id object) {
  if (object != nil) {
    dispatch_async_f(queue, object, &release_object);
  }
}

// Waits on the engine thread until `done()` holds, `deadline` passes or the
// coroutine is cancelled (thrown as system_error). While it waits, `slot`
// names its timer, which each delegate call that reaches the engine cancels
// to have the condition looked at again. The timer lives in the coroutine,
// never longer than the engine's io_context.
template <typename Done>
asio::awaitable<bool> wait_until(asio::steady_timer*& slot, Clock::time_point deadline, Done done) {
  asio::steady_timer timer{co_await asio::this_coro::executor};
  struct Clear {
    explicit Clear(asio::steady_timer*& s) : slot{s} {}
    Clear(const Clear&) = delete;
    Clear& operator=(const Clear&) = delete;
    ~Clear() { slot = nullptr; }
    asio::steady_timer*& slot;
  } clear{slot};
  for (;;) {
    if (done()) {
      co_return true;
    }
    if (Clock::now() >= deadline) {
      co_return false;
    }
    slot = &timer;
    timer.expires_at(deadline);
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted &&
        (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      throw boost::system::system_error{ec};
    }
  }
}

void wake(asio::steady_timer* waiter) {
  if (waiter != nullptr) {
    waiter->cancel();
  }
}

class Session;

// One connection to the phone. Engine thread only.
class CoreBluetoothConnection final : public BleConnection, public PeripheralEvents {
 public:
  CoreBluetoothConnection(std::shared_ptr<Session> session, Retained<CBPeripheral> peripheral, std::string id,
                          asio::any_io_executor executor);
  ~CoreBluetoothConnection() override { disconnect(); }
  CoreBluetoothConnection(const CoreBluetoothConnection&) = delete;
  CoreBluetoothConnection& operator=(const CoreBluetoothConnection&) = delete;
  CoreBluetoothConnection(CoreBluetoothConnection&&) = delete;
  CoreBluetoothConnection& operator=(CoreBluetoothConnection&&) = delete;

  // Connects and looks up the services `service_uuids` and their
  // characteristics. Throws BleError.
  asio::awaitable<void> open(const std::vector<std::string>& service_uuids);

  asio::awaitable<void> subscribe(std::string uuid, NotifyHandler on_value) override;
  asio::awaitable<void> write_without_response(std::string uuid, Bytes value) override;
  bool is_connected() override { return !closed_ && connected_ && !lost_; }
  void disconnect() noexcept override;

  // From the manager's delegate, through the session.
  void connected() {
    connected_ = true;
    wake(waiter_);
  }
  void connect_failed(std::string reason) {
    connect_failure_ = std::move(reason);
    wake(waiter_);
  }
  void lost() {
    lost_ = true;
    wake(waiter_);
  }

  void on_services(std::vector<Retained<CBService>> services, std::optional<std::string> error) override {
    services_ = std::move(services);
    services_error_ = std::move(error);
    services_done_ = true;
    wake(waiter_);
  }
  void on_characteristics(std::string service, std::vector<Retained<CBCharacteristic>> characteristics,
                          std::optional<std::string> error) override {
    if (error) {
      characteristics_error_ = std::move(error);
    }
    for (auto& characteristic : characteristics) {
      characteristics_[uuid_text([characteristic.get() UUID])] = std::move(characteristic);
    }
    characteristics_done_.insert(std::move(service));
    wake(waiter_);
  }
  void on_notify_state(std::string uuid, bool notifying, std::optional<std::string> error) override {
    notify_answers_[uuid] = error ? std::move(*error) : (notifying ? std::string{} : "it did not start notifying");
    wake(waiter_);
  }
  void on_value(std::string uuid, Bytes value) override {
    auto handler = handlers_.find(uuid);
    if (handler != handlers_.end()) {
      handler->second(uuid, std::move(value));
    }
  }
  void on_ready_to_write() override { flush(); }
  // The phone's services changed under us: this pass ends, and the next
  // subscribes afresh.
  void on_services_modified() override { lost(); }

 private:
  struct PendingWrite {
    Retained<CBCharacteristic> characteristic;
    Bytes value;
  };

  CBCharacteristic* find(const std::string& uuid);
  void flush();
  void write_now(CBCharacteristic* characteristic, const Bytes& value);

  std::shared_ptr<Session> session_;
  Retained<CBPeripheral> peripheral_;
  std::string id_;
  asio::steady_timer* waiter_ = nullptr;  // the wait under way, if any
  std::shared_ptr<Port> port_;
  LofthavenPeripheralDelegate* delegate_ = nil;

  bool closed_ = false;
  bool connected_ = false;
  bool lost_ = false;
  std::optional<std::string> connect_failure_;
  bool services_done_ = false;
  std::optional<std::string> services_error_;
  std::vector<Retained<CBService>> services_;
  std::set<std::string> characteristics_done_;
  std::optional<std::string> characteristics_error_;
  std::map<std::string, Retained<CBCharacteristic>> characteristics_;  // by lower-case UUID
  std::map<std::string, std::string> notify_answers_;                  // "" when notifying
  std::map<std::string, NotifyHandler> handlers_;
  std::optional<PendingWrite> pending_;  // at most one; the newest wins
};

// The manager, its queue and its delegate, for as long as the central lives.
// Engine thread only.
class Session final : public ManagerEvents {
 public:
  explicit Session(asio::any_io_executor executor)
      : executor_{executor}, port_{std::make_shared<Port>(executor)} {
    Pool pool;
    queue_ = dispatch_queue_create("app.lofthaven.bridge.bluetooth", DISPATCH_QUEUE_SERIAL);
    delegate_ = [[LofthavenCentralDelegate alloc] initWithTarget:new Target<ManagerEvents>{port_, this}];
    manager_ = [[CBCentralManager alloc] initWithDelegate:delegate_ queue:queue_ options:nil];
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  Session(Session&&) = delete;
  Session& operator=(Session&&) = delete;
  ~Session() override {
    Pool pool;
    if (scanning_) {
      [manager_ stopScan];
    }
    [manager_ setDelegate:nil];
    port_->close();
    release_on(queue_, delegate_);
    release_on(queue_, manager_);
    dispatch_release(queue_);
  }

  [[nodiscard]] const asio::any_io_executor& executor() const { return executor_; }
  [[nodiscard]] CBCentralManager* manager() const { return manager_; }
  [[nodiscard]] dispatch_queue_t queue() const { return queue_; }

  asio::awaitable<std::optional<BleDevice>> scan(const std::vector<std::string>& service_filter,
                                                 const BlePredicate& accept, std::chrono::milliseconds limit);

  Retained<CBPeripheral> peripheral(const std::string& id) const {
    auto found = seen_.find(id);
    return found != seen_.end() ? found->second.peripheral : Retained<CBPeripheral>{};
  }

  void attach(const std::string& id, CoreBluetoothConnection* connection) { links_[id] = connection; }
  void detach(const std::string& id, const CoreBluetoothConnection* connection) {
    auto link = links_.find(id);
    if (link != links_.end() && link->second == connection) {
      links_.erase(link);
    }
  }

  void on_state(CBManagerState state) override {
    state_ = state;
    if (state != CBManagerStatePoweredOn) {
      // Links end with the radio, and CoreBluetooth says so only here.
      for (auto& [id, link] : links_) {
        link->lost();
      }
    }
    wake(waiter_);
  }
  void on_discovered(Retained<CBPeripheral> peripheral, std::string id, std::optional<std::string> name,
                     BleAdvertisement advertisement) override {
    if (!scanning_) {
      return;
    }
    sightings_.push_back({std::move(peripheral), std::move(id), std::move(name), std::move(advertisement)});
    wake(waiter_);
  }
  void on_connected(const std::string& id) override {
    if (auto* link = find_link(id)) {
      link->connected();
    }
  }
  void on_connect_failed(const std::string& id, std::string reason) override {
    if (auto* link = find_link(id)) {
      link->connect_failed(std::move(reason));
    }
  }
  void on_disconnected(const std::string& id) override {
    if (auto* link = find_link(id)) {
      link->lost();
    }
  }

 private:
  struct Sighting {
    Retained<CBPeripheral> peripheral;
    std::string id;
    std::optional<std::string> name;
    BleAdvertisement advertisement;
  };
  // What one scan learnt of a device, over all its discoveries: the name and
  // the service UUIDs may come in different ones, as a scan response does.
  struct Seen {
    Retained<CBPeripheral> peripheral;
    std::optional<std::string> name;
    BleAdvertisement advertisement;
  };

  CoreBluetoothConnection* find_link(const std::string& id) {
    auto link = links_.find(id);
    return link != links_.end() ? link->second : nullptr;
  }
  void stop_scan() {
    if (scanning_) {
      scanning_ = false;
      Pool pool;
      [manager_ stopScan];
    }
  }

  asio::any_io_executor executor_;
  asio::steady_timer* waiter_ = nullptr;  // the wait under way, if any
  std::shared_ptr<Port> port_;
  dispatch_queue_t queue_ = nullptr;
  LofthavenCentralDelegate* delegate_ = nil;
  CBCentralManager* manager_ = nil;

  CBManagerState state_ = CBManagerStateUnknown;
  bool scanning_ = false;
  std::deque<Sighting> sightings_;
  std::map<std::string, Seen> seen_;                        // by identifier, from the last scan
  std::map<std::string, CoreBluetoothConnection*> links_;  // by identifier
};

std::optional<std::string> state_error(CBManagerState state) {
  switch (state) {
    case CBManagerStatePoweredOff:
      return POWERED_OFF;
    case CBManagerStateUnauthorized:
      return UNAUTHORIZED;
    case CBManagerStateUnsupported:
      return UNSUPPORTED;
    default:
      return std::nullopt;
  }
}

asio::awaitable<std::optional<BleDevice>> Session::scan(const std::vector<std::string>& service_filter,
                                                         const BlePredicate& accept, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // Unknown and Resetting pass: an update follows.
  const bool settled = co_await wait_until(waiter_, deadline, [this] {
    return state_ != CBManagerStateUnknown && state_ != CBManagerStateResetting;
  });
  if (!settled) {
    co_return std::nullopt;
  }
  if (auto error = state_error(state_)) {
    throw BleError{*error};
  }

  {
    Pool pool;
    NSMutableArray* services = [NSMutableArray array];
    for (const auto& uuid : service_filter) {
      [services addObject:[CBUUID UUIDWithString:[NSString stringWithUTF8String:uuid.c_str()]]];
    }
    // Every advertisement, not only a device's first: its name may come later.
    NSDictionary* options = [NSDictionary dictionaryWithObject:@(true)
                                                        forKey:CBCentralManagerScanOptionAllowDuplicatesKey];
    sightings_.clear();
    seen_.clear();
    scanning_ = true;
    [manager_ scanForPeripheralsWithServices:services options:options];
  }
  struct StopScan {
    explicit StopScan(Session* s) : session{s} {}
    Session* session;
    StopScan(const StopScan&) = delete;
    StopScan& operator=(const StopScan&) = delete;
    ~StopScan() { session->stop_scan(); }
  } stop{this};

  std::optional<BleDevice> found;
  co_await wait_until(waiter_, deadline, [&] {
    if (state_ != CBManagerStatePoweredOn) {
      return true;  // the scan stopped with the radio
    }
    while (!sightings_.empty() && !found) {
      auto sighting = std::move(sightings_.front());
      sightings_.pop_front();
      auto& seen = seen_[sighting.id];
      seen.peripheral = std::move(sighting.peripheral);
      if (sighting.name) {
        seen.name = std::move(sighting.name);
      }
      if (sighting.advertisement.local_name) {
        seen.advertisement.local_name = std::move(sighting.advertisement.local_name);
      }
      for (auto& uuid : sighting.advertisement.service_uuids) {
        auto& uuids = seen.advertisement.service_uuids;
        if (std::find(uuids.begin(), uuids.end(), uuid) == uuids.end()) {
          uuids.push_back(std::move(uuid));
        }
      }
      BleDevice device{sighting.id, seen.name};
      if (accept(device, seen.advertisement)) {
        found = std::move(device);
      }
    }
    return found.has_value();
  });
  if (found) {
    co_return found;
  }
  if (state_ != CBManagerStatePoweredOn) {
    if (auto error = state_error(state_)) {
      throw BleError{*error};
    }
  }
  co_return std::nullopt;
}

CoreBluetoothConnection::CoreBluetoothConnection(std::shared_ptr<Session> session, Retained<CBPeripheral> peripheral,
                                                 std::string id, asio::any_io_executor executor)
    : session_{std::move(session)},
      peripheral_{std::move(peripheral)},
      id_{std::move(id)},
      port_{std::make_shared<Port>(executor)} {
  Pool pool;
  delegate_ = [[LofthavenPeripheralDelegate alloc] initWithTarget:new Target<PeripheralEvents>{port_, this}];
  [peripheral_.get() setDelegate:delegate_];
  session_->attach(id_, this);
}

asio::awaitable<void> CoreBluetoothConnection::open(const std::vector<std::string>& service_uuids) {
  const auto deadline = Clock::now() + CONNECT_LIMIT;
  {
    Pool pool;
    [session_->manager() connectPeripheral:peripheral_.get() options:nil];
  }
  const bool answered =
      co_await wait_until(waiter_, deadline, [this] { return connected_ || connect_failure_ || lost_ || closed_; });
  if (!answered) {
    // Our own limit: CoreBluetooth would keep trying for ever.
    disconnect();
    throw BleError{"could not connect to the iPhone (it did not answer)"};
  }
  if (connect_failure_) {
    throw BleError{"could not connect to the iPhone (" + *connect_failure_ + ")"};
  }
  if (!is_connected()) {
    throw BleError{"the iPhone disconnected while connecting"};
  }

  {
    Pool pool;
    NSMutableArray* uuids = [NSMutableArray array];
    for (const auto& uuid : service_uuids) {
      [uuids addObject:[CBUUID UUIDWithString:[NSString stringWithUTF8String:uuid.c_str()]]];
    }
    [peripheral_.get() discoverServices:uuids];
  }
  co_await wait_until(waiter_, deadline, [this] { return services_done_ || !is_connected(); });
  if (!is_connected()) {
    throw BleError{lost_ ? "the iPhone disconnected while connecting" : "could not connect to the iPhone (it did not answer)"};
  }
  if (services_error_) {
    throw BleError{"the iPhone app did not list its services (" + *services_error_ + ")"};
  }
  std::set<std::string> wanted;
  for (const auto& uuid : service_uuids) {
    wanted.insert(lower(uuid));
  }
  std::set<std::string> asked;
  for (const auto& service : services_) {
    const auto uuid = uuid_text([service.get() UUID]);
    if (wanted.empty() || wanted.count(uuid) != 0) {
      Pool pool;
      [peripheral_.get() discoverCharacteristics:nil forService:service.get()];
      asked.insert(uuid);
    }
  }
  if (asked.empty()) {
    throw BleError{"could not connect to the iPhone (the Lofthaven app is not open)"};
  }
  const bool listed = co_await wait_until(waiter_, deadline, [&] {
    return !is_connected() || characteristics_error_ ||
           std::includes(characteristics_done_.begin(), characteristics_done_.end(), asked.begin(), asked.end());
  });
  if (!is_connected()) {
    throw BleError{"the iPhone disconnected while connecting"};
  }
  if (characteristics_error_) {
    throw BleError{"the iPhone app did not list its characteristics (" + *characteristics_error_ + ")"};
  }
  if (!listed) {
    disconnect();
    throw BleError{"could not connect to the iPhone (it did not answer)"};
  }
}

CBCharacteristic* CoreBluetoothConnection::find(const std::string& uuid) {
  if (!is_connected()) {
    throw BleError{NOT_CONNECTED};
  }
  auto found = characteristics_.find(lower(uuid));
  if (found == characteristics_.end()) {
    throw BleError{"the iPhone app does not offer characteristic " + uuid};
  }
  return found->second.get();
}

asio::awaitable<void> CoreBluetoothConnection::subscribe(std::string uuid, NotifyHandler on_value) {
  const auto key = lower(uuid);
  CBCharacteristic* characteristic = find(key);
  handlers_[key] = std::move(on_value);
  notify_answers_.erase(key);
  {
    Pool pool;
    [peripheral_.get() setNotifyValue:YES forCharacteristic:characteristic];
  }
  const bool answered = co_await wait_until(waiter_, Clock::now() + CONNECT_LIMIT,
                                            [&] { return notify_answers_.count(key) != 0 || !is_connected(); });
  if (!is_connected()) {
    throw BleError{NOT_CONNECTED};
  }
  if (!answered) {
    throw BleError{"could not subscribe to the iPhone app (it did not answer)"};
  }
  if (const auto& answer = notify_answers_[key]; !answer.empty()) {
    handlers_.erase(key);
    throw BleError{"could not subscribe to the iPhone app (" + answer + ")"};
  }
}

asio::awaitable<void> CoreBluetoothConnection::write_without_response(std::string uuid, Bytes value) {
  CBCharacteristic* characteristic = find(uuid);
  // While the link is busy a write without response would be dropped: hold
  // the newest until CoreBluetooth says it is ready.
  pending_ = PendingWrite{Retained<CBCharacteristic>{characteristic}, std::move(value)};
  flush();
  co_return;
}

void CoreBluetoothConnection::flush() {
  if (!pending_ || !is_connected()) {
    return;
  }
  Pool pool;
  if ([peripheral_.get() canSendWriteWithoutResponse] == NO) {
    return;  // peripheralIsReadyToSendWriteWithoutResponse: comes next
  }
  auto write = std::move(*pending_);
  pending_.reset();
  write_now(write.characteristic.get(), write.value);
}

void CoreBluetoothConnection::write_now(CBCharacteristic* characteristic, const Bytes& value) {
  NSData* data = [NSData dataWithBytes:value.data() length:value.size()];
  [peripheral_.get() writeValue:data forCharacteristic:characteristic type:CBCharacteristicWriteWithoutResponse];
}

void CoreBluetoothConnection::disconnect() noexcept {
  if (closed_) {
    return;
  }
  closed_ = true;
  Pool pool;
  port_->close();
  handlers_.clear();
  pending_.reset();
  session_->detach(id_, this);
  [peripheral_.get() setDelegate:nil];
  [session_->manager() cancelPeripheralConnection:peripheral_.get()];
  release_on(session_->queue(), delegate_);
  delegate_ = nil;
  wake(waiter_);
}

class CoreBluetoothCentral final : public BleCentral {
 public:
  asio::awaitable<std::optional<BleDevice>> scan(std::vector<std::string> service_filter, BlePredicate accept,
                                                 std::chrono::milliseconds limit) override {
    auto executor = co_await asio::this_coro::executor;
    if (!session_) {
      session_ = std::make_shared<Session>(executor);
    }
    services_ = service_filter;
    co_return co_await session_->scan(service_filter, accept, limit);
  }

  asio::awaitable<std::unique_ptr<BleConnection>> connect(const BleDevice& device) override {
    auto peripheral = session_ ? session_->peripheral(device.id) : Retained<CBPeripheral>{};
    if (!peripheral) {
      throw BleError{"could not connect to the iPhone (it is no longer in range)"};
    }
    auto connection = std::make_unique<CoreBluetoothConnection>(session_, std::move(peripheral), device.id,
                                                                co_await asio::this_coro::executor);
    co_await connection->open(services_);
    co_return connection;
  }

 private:
  std::shared_ptr<Session> session_;
  std::vector<std::string> services_;  // the last scan's filter: the services to look up on connect
};

}  // namespace

std::shared_ptr<BleCentral> make_central() { return std::make_shared<CoreBluetoothCentral>(); }

}  // namespace lofthaven::platform
