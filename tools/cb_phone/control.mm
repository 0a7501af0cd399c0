// The control port and the environment: what a test sets and asks of the
// stand-in (see world.hpp), and the radio's start.
#include "tools/cb_phone/world.hpp"

namespace lofthaven::cb_phone {

namespace {

std::string set_fault(const std::string& fault) {
  static const std::set<std::string> KNOWN{"none",         "radio_off",      "unauthorized",   "unsupported",
                                           "refuse",       "no_answer",      "discovery_fail", "services_modified",
                                           "backpressure", "state_mid_scan", "slow_ready",     "stuck_ready"};
  if (!KNOWN.contains(fault)) {
    return "error unknown fault " + fault;
  }
  auto& w = world();
  std::lock_guard lock{w.mutex};
  w.fault = fault;
  w.mid_scan_pending = fault == "state_mid_scan";
  set_state(state_for(fault));
  return "ok";
}

std::optional<CBManagerAuthorization> authorization_named(const std::string& name) {
  static const std::map<std::string, CBManagerAuthorization> NAMES{
      {"not_determined", CBManagerAuthorizationNotDetermined},
      {"restricted", CBManagerAuthorizationRestricted},
      {"denied", CBManagerAuthorizationDenied},
      {"allowed", CBManagerAuthorizationAllowedAlways}};
  auto found = NAMES.find(name);
  return found != NAMES.end() ? std::optional{found->second} : std::nullopt;
}

// Allowed or refused in System Settings while the program runs: a manager
// already made hears of it as a state change.
std::string set_authorization(const std::string& name) {
  auto authorization = authorization_named(name);
  if (!authorization) {
    return "error unknown authorization " + name;
  }
  auto& w = world();
  std::lock_guard lock{w.mutex};
  w.authorization = *authorization;
  note("authorization " + name);
  if (w.state != CBManagerStateUnknown) {
    set_state(state_for(w.fault));
  }
  return "ok";
}

std::string command(const std::string& line) {
  std::istringstream in{line};
  std::string verb;
  in >> verb;
  auto& w = world();
  if (verb == "notify") {
    std::string arg;
    in >> arg;
    auto bytes = unhex(arg);
    if (!bytes) {
      return "error bad hex";
    }
    std::lock_guard lock{w.mutex};
    auto& phone = w.peripherals[w.phone];
    CBCharacteristic* shot = nil;
    for (NSUInteger i = 0; phone.services != nil && i < [phone.services count]; ++i) {
      NSArray* list = w.attributes[[phone.services objectAtIndex:i]].characteristics;
      for (NSUInteger j = 0; j < [list count]; ++j) {
        if (text([[[list objectAtIndex:j] UUID] UUIDString]) == SHOT) {
          shot = [list objectAtIndex:j];
        }
      }
    }
    if (phone.state != CBPeripheralStateConnected || shot == nil || !w.attributes[shot].notifying) {
      return "error the phone is not subscribed to";
    }
    [shot retain];
    // The value is set as the call is made: the next notification replaces it.
    to_phone(
        [shot](id delegate) {
          if (answers(delegate, @selector(peripheral:didUpdateValueForCharacteristic:error:))) {
            [delegate peripheral:world().phone didUpdateValueForCharacteristic:shot error:nil];
          }
          [shot release];
        },
        [shot, value = *bytes] {
          auto& data = world().attributes[shot];
          [data.value release];
          data.value = [[NSData alloc] initWithBytes:value.data() length:value.size()];
        });
    return "ok";
  }
  if (verb == "lose") {
    std::lock_guard lock{w.mutex};
    if (w.peripherals[w.phone].state != CBPeripheralStateConnected) {
      return "error the phone is not connected";
    }
    note("lost");
    end_link(true, cb_error(CBErrorConnectionTimeout, "The connection has timed out unexpectedly."));
    return "ok";
  }
  if (verb == "fault") {
    std::string fault;
    in >> fault;
    return set_fault(fault);
  }
  if (verb == "authorization") {
    std::string name;
    in >> name;
    return set_authorization(name);
  }
  if (verb == "log") {
    std::lock_guard lock{w.mutex};
    return lofthaven::stand_in::log_reply(w.log);
  }
  if (verb == "state") {
    std::lock_guard lock{w.mutex};
    const auto& phone = w.peripherals[w.phone];
    bool notifying = false;
    for (const auto& [key, data] : w.attributes) {
      notifying = notifying || data.notifying;
    }
    std::ostringstream out;
    out << "connected=" << (phone.state == CBPeripheralStateConnected ? 1 : 0) << " notifying=" << (notifying ? 1 : 0)
        << " objects=" << w.live_objects.load() << " delegates=" << (phone.delegate != nil ? 1 : 0)
        << " managers=" << w.managers.size();
    return out.str();
  }
  return "error unknown command";
}

}  // namespace

void start() {
  auto& w = world();
  if (w.started) {
    return;
  }
  w.started = true;
  w.phone = make_peripheral(PHONE_ID);
  w.decoy = make_peripheral(DECOY_ID);
  if (const char* path = std::getenv("LOFTHAVEN_PHONE_LOG")) {  // NOLINT(concurrency-mt-unsafe)
    w.log_file = std::fopen(path, "a");
  }
  if (const char* fault = std::getenv("LOFTHAVEN_PHONE_FAULT")) {  // NOLINT(concurrency-mt-unsafe)
    w.fault = fault;
    w.mid_scan_pending = w.fault == "state_mid_scan";
  }
  if (const char* name = std::getenv("LOFTHAVEN_PHONE_AUTHORIZATION")) {  // NOLINT(concurrency-mt-unsafe)
    if (auto authorization = authorization_named(name)) {
      w.authorization = *authorization;
    }
  }
  w.radio = dispatch_queue_create("cb_phone.radio", DISPATCH_QUEUE_SERIAL);
  dispatch_async_f(w.radio, nullptr, &tick);
  if (const char* port = std::getenv("LOFTHAVEN_PHONE_CONTROL")) {  // NOLINT(concurrency-mt-unsafe)
    w.phone_in_range = true;
    std::thread{[number = static_cast<std::uint16_t>(std::atoi(port))] {
      lofthaven::stand_in::serve_control("cb_phone", number, [](const std::string& line) {
        NSAutoreleasePool* pool = [[NSAutoreleasePool alloc] init];
        std::string reply = command(line);
        [pool drain];
        return reply;
      });
    }}.detach();
  }
}

}  // namespace lofthaven::cb_phone
