// The stand-in's state, the framework's constants and the helpers every
// object uses: delegate calls on the managers' queues, the log, the queue check.
#include "tools/cb_phone/world.hpp"

NSString* const CBErrorDomain = @"CBErrorDomain";
NSString* const CBAdvertisementDataLocalNameKey = @"kCBAdvDataLocalName";
NSString* const CBAdvertisementDataServiceUUIDsKey = @"kCBAdvDataServiceUUIDs";
NSString* const CBCentralManagerScanOptionAllowDuplicatesKey = @"kCBScanOptionAllowDuplicates";

namespace lofthaven::cb_phone {

namespace {

// Runs `f` on `queue` inside an autorelease pool, as a dispatch queue does.
void run_function(void* context) {
  auto* f = static_cast<std::function<void()>*>(context);
  NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
  (*f)();
  [pool drain];
  delete f;
}

}  // namespace

NSString* ns(const std::string& text) { return [NSString stringWithUTF8String:text.c_str()]; }
std::string text(NSString* string) { return string != nil ? std::string{[string UTF8String]} : std::string{}; }

NSError* cb_error(CBError code, const char* description) {
  NSDictionary* info = [NSDictionary dictionaryWithObject:ns(description) forKey:NSLocalizedDescriptionKey];
  return [NSError errorWithDomain:CBErrorDomain code:code userInfo:info];
}

bool answers(id delegate, SEL method) { return [delegate respondsToSelector:method] != NO; }

void on_queue(dispatch_queue_t queue, std::function<void()> f) {
  dispatch_async_f(queue, new std::function<void()>(std::move(f)), &run_function);
}
void after(dispatch_queue_t queue, int ms, std::function<void()> f) {
  dispatch_after_f(dispatch_time(DISPATCH_TIME_NOW, static_cast<int64_t>(ms) * static_cast<int64_t>(NSEC_PER_MSEC)),
                   queue, new std::function<void()>(std::move(f)), &run_function);
}

// One for the process, as the framework's own state is; never freed, as the
// queues' threads may still run while the process exits.
World& world() {
  static auto* w = new World;  // NOLINT(cppcoreguidelines-avoid-non-const-global-variables)
  return *w;
}

void note(const std::string& line) {
  auto& w = world();
  std::lock_guard lock{w.mutex};
  w.log.push_back(line);
  if (w.log_file != nullptr) {
    std::fprintf(w.log_file, "%s\n", line.c_str());
    std::fflush(w.log_file);
  }
}

std::string who(CBPeripheral* peripheral) { return peripheral == world().phone ? "phone" : "decoy"; }

// Ends the program unless called on a manager's queue.
void require_queue(const char* call) {
  if (dispatch_get_specific(&QUEUE_KEY) != nullptr) {
    return;
  }
  note(std::string{"off queue "} + call);
  std::fprintf(stderr, "cb_phone: API MISUSE: %s called off the manager's queue\n", call);
  std::abort();
}

// Calls the manager's delegate on its queue; the delegate is read then.
void to_manager(CBCentralManager* manager, std::function<void(id delegate)> call) {
  auto& w = world();
  std::lock_guard lock{w.mutex};
  auto found = w.managers.find(manager);
  if (found == w.managers.end()) {
    return;
  }
  [manager retain];
  on_queue(found->second.queue, [manager, call = std::move(call)] {
    id delegate = nil;
    {
      std::lock_guard inner{world().mutex};
      auto data = world().managers.find(manager);
      delegate = data != world().managers.end() ? data->second.delegate : nil;
    }
    if (delegate != nil) {
      call(delegate);
    }
    [manager release];
  });
}

// Calls the phone's delegate on its manager's queue, while it is connected.
void to_phone(std::function<void(id delegate)> call, std::function<void()> first) {
  auto& w = world();
  std::lock_guard lock{w.mutex};
  auto& data = w.peripherals[w.phone];
  if (data.manager == nil || data.state != CBPeripheralStateConnected) {
    return;
  }
  dispatch_queue_t queue = w.managers[data.manager].queue;
  on_queue(queue, [call = std::move(call), first = std::move(first)] {
    id delegate = nil;
    {
      std::lock_guard inner{world().mutex};
      auto& phone = world().peripherals[world().phone];
      if (phone.state != CBPeripheralStateConnected) {
        return;
      }
      if (first) {
        first();
      }
      delegate = phone.delegate;
    }
    if (delegate != nil) {
      call(delegate);
    }
  });
}

std::string lower_text(NSString* string) { return text([string lowercaseString]); }

std::string uuid_list(NSArray* uuids) {
  if (uuids == nil) {
    return "all";
  }
  std::string out;
  for (NSUInteger i = 0; i < [uuids count]; ++i) {
    out += (i == 0 ? "" : ",") + text([[uuids objectAtIndex:i] UUIDString]);
  }
  return out;
}

}  // namespace lofthaven::cb_phone
