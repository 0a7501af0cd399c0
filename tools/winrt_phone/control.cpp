/*
 * Turns text commands into changes of the shared world and into events. start_once reads the
 * environment and starts the control server, which hands its lines to command; that picks the
 * handler by the first word. Handlers read and change the world under its mutex, but events go out
 * through the radio worker with the mutex free, because event handlers may call methods that lock
 * it again.
 */
#include "tools/winrt_phone/control.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

// Before <windows.h>, which would bring in the old winsock.h instead.
#include <windows.h>
#include <winsock2.h>

#include <tlhelp32.h>

#include "tools/common/control_server.hpp"
#include "tools/winrt_phone/async.hpp"
#include "tools/winrt_phone/characteristic.hpp"
#include "tools/winrt_phone/device.hpp"
#include "tools/winrt_phone/session.hpp"
#include "tools/winrt_phone/watcher.hpp"

namespace lofthaven::winrt_phone {

using stand_in::Reply;

namespace {

// Under the world's mutex: handlers registered on every event source alive.
std::size_t handlers_registered() {
  auto& w = world();
  std::size_t handlers = 0;
  for (auto* d : w.devices) {
    handlers += d->status_changed.size() + d->services_changed.size();
  }
  for (auto* session : w.sessions) {
    handlers += session->status_changed.size();
  }
  for (auto* c : w.shot_chars) {
    handlers += c->value_changed.size();
  }
  for (auto* watcher : w.watchers) {
    handlers += watcher->received.size() + watcher->stopped.size();
  }
  return handlers;
}

// Threads of this process, so a test sees threads the central leaves behind.
long threads_running() {
  long threads = 0;
  // This snapshot covers the threads of the whole system whatever process id is passed, hence the
  // owner check in the loop. If it cannot be taken the count is 0.
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) {
    return threads;
  }
  THREADENTRY32 entry{};
  // Thread32First fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more != FALSE; more = Thread32Next(snapshot, &entry)) {
    threads += entry.th32OwnerProcessID == GetCurrentProcessId() ? 1 : 0;
  }
  CloseHandle(snapshot);
  return threads;
}

Reply show_state(const std::string& /*arg*/, std::istream& /*rest*/) {
  auto& w = world();
  std::size_t handlers = 0;
  std::ostringstream out;
  {
    std::lock_guard lock{w.mutex};
    handlers = handlers_registered();
    out << "connected=" << w.connected << " notifying=" << w.notifying;
  }
  // Counted after the lock is released, so threads and objects may belong to a slightly later
  // moment than the other numbers.
  const long threads = threads_running();
  out << " objects=" << live_objects.load() << " handlers=" << handlers << " threads=" << threads;
  return {out.str()};
}

Reply notify_shot(const std::string& arg, std::istream& /*rest*/) {
  auto bytes = stand_in::unhex(arg);
  if (!bytes) {
    return {"error not hex"};
  }
  std::vector<Ref<Characteristic>> targets;
  {
    std::lock_guard lock{world().mutex};
    if (!world().connected || !world().notifying) {
      return {"error not subscribed"};
    }
    for (auto* c : world().shot_chars) {
      // The reference keeps the characteristic alive once the mutex is free, until the queued
      // notification has run.
      targets.push_back(Ref<Characteristic>::share(c));
    }
  }
  // Only once "ok" is sent: the shot may end the bridge, and the stand-in with it.
  auto notify = [targets = std::move(targets), bytes = std::move(*bytes)] {
    radio().post([targets, bytes] {
      {
        std::lock_guard lock{world().mutex};
        // The state is checked a second time because the link can be lost, or the services
        // changed, between the command and the radio thread's turn.
        if (!world().connected || !world().notifying) {
          return;  // gone before the notification went out
        }
      }
      for (const auto& c : targets) {
        c->notify(bytes);
      }
    });
  };
  return {"ok", std::move(notify)};
}

Reply lose_phone(const std::string& /*arg*/, std::istream& /*rest*/) {
  {
    std::lock_guard lock{world().mutex};
    if (!world().connected) {
      return {"error not connected"};
    }
    world().lose_link("lost");
  }
  // This only queues the events, so "ok" may be sent before any handler has run.
  Device::raise_all_status();
  return {"ok"};
}

Reply set_fault(const std::string& arg, std::istream& in) {
  static const std::set<std::string> KNOWN{"none",        "radio_off",    "no_radio", "denied",         "refuse",
                                           "gatt_fail",   "unreachable",  "blip",     "random_address", "start_off",
                                           "silent_stop", "stop_success", "threads",  "idle_drop"};
  if (!KNOWN.contains(arg)) {
    return {"error unknown fault"};
  }
  // With nothing after the fault's name the extraction leaves 3 in place, while a word that is not
  // a number makes it 0. "fault unreachable 2" fails the next two phone lookups and lets the third
  // through.
  int count = 3;
  in >> count;
  std::lock_guard lock{world().mutex};
  world().fault = arg == "none" ? "" : arg;
  // Setting any other fault also clears what was left of an earlier unreachable count.
  world().unreachable_left = arg == "unreachable" ? count : 0;
  return {"ok"};
}

// The link stays up; only the subscription ends. A shot already queued by notify_shot is dropped
// as well, since it finds notifying false when its turn comes.
Reply change_services(const std::string& /*arg*/, std::istream& /*rest*/) {
  // Declared outside the locked block: giving up the last reference to a device runs its
  // destructor, which locks the same mutex.
  std::vector<Ref<Device>> phones;
  {
    auto& w = world();
    std::lock_guard lock{w.mutex};
    if (!w.connected) {
      return {"error not connected"};
    }
    // The old characteristic notifies no more.
    w.notifying = false;
    w.record("services changed");
    for (auto* d : w.devices) {
      if (d->holds_link()) {
        phones.push_back(Ref<Device>::share(d));
      }
    }
  }
  radio().post([phones] {
    for (const auto& d : phones) {
      d->raise_services_changed();
    }
  });
  return {"ok"};
}

Reply show_log(const std::string& /*arg*/, std::istream& /*rest*/) {
  std::lock_guard lock{world().mutex};
  return {stand_in::log_reply(world().log)};
}

}  // namespace

Reply command(const std::string& line) {
  using Verb = Reply (*)(const std::string& arg, std::istream& rest);
  static const std::map<std::string, Verb> VERBS{{"notify", notify_shot}, {"lose", lose_phone},
                                                 {"fault", set_fault},    {"services_changed", change_services},
                                                 {"log", show_log},       {"state", show_state}};
  // "fault unreachable 2" gives the verb "fault" and the argument "unreachable", and leaves the 2
  // in the stream for the handler. An empty line gives an empty verb and so an unknown command.
  std::istringstream in{line};
  std::string verb;
  std::string arg;
  in >> verb >> arg;
  const auto found = VERBS.find(verb);
  return found == VERBS.end() ? Reply{"error unknown command"} : found->second(arg, in);
}

void start_once() {
  static std::once_flag once;
  // Activations that arrive together wait here until the first has finished, so none goes ahead
  // before the fault from the environment is in force.
  std::call_once(once, [] {
    if (const char* path = std::getenv("LOFTHAVEN_PHONE_LOG")) {
      std::lock_guard lock{world().mutex};
      world().log_file = std::fopen(path, "ab");  // binary: lines end in \n alone
    }
    if (const char* fault = std::getenv("LOFTHAVEN_PHONE_FAULT")) {
      // Goes through the same parser as the control port, so the variable may carry a count, as in
      // "unreachable 2". The mutex must be free here because set_fault locks it.
      command(std::string{"fault "} + fault);
    }
    if (const char* port = std::getenv("LOFTHAVEN_PHONE_CONTROL")) {
      // Text that is not a number becomes 0, and then no control port is opened.
      const auto number = static_cast<unsigned short>(std::atoi(port));
      if (number != 0) {
        std::thread{[number] { stand_in::serve_control("winrt_phone", number, command); }}.detach();
      }
    }
  });
}

}  // namespace lofthaven::winrt_phone
