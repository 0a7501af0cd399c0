// A stand-in CoreBluetooth for tests and demos of the macOS bridge on systems
// without one: a shared library with the classes and constants the central
// uses, linked where the framework would be. It plays a radio with two
// peripherals in range: the Lofthaven phone and a decoy named "Lofthaven"
// too, advertising another service, so only a central that scans with a
// service filter finds the phone alone.
//
// Like CoreBluetooth it keeps its unkind habits: the state is Unknown until
// the first centralManagerDidUpdateState:; delegate calls come on the queue
// the manager was given, from a radio thread of its own, and read the
// delegate only then; the phone's name and its service UUIDs come in
// separate discoveries, and without CBCentralManagerScanOptionAllowDuplicatesKey
// only a device's first discovery is reported; a connection attempt never
// times out; a write without response while canSendWriteWithoutResponse is
// NO is dropped without a word; when the radio goes off, links end with the
// state change alone, no didDisconnectPeripheral:error:. Its objects are
// the manager's queue's: a call to the manager, a peripheral or their
// attributes from any other thread is logged ("off queue <call>") and ends
// the program, as the race it would be on a Mac must never go unseen.
//
// Control: when LOFTHAVEN_PHONE_CONTROL names a port, a line protocol on
// 127.0.0.1:<port> (one client at a time, one reply per command):
//   notify <hex>   the phone notifies a shot        -> ok | error ...
//   lose           the phone walks out of range     -> ok | error ...
//   fault <f>      none | radio_off | unauthorized | unsupported | refuse |
//                  no_answer | discovery_fail | services_modified |
//                  backpressure | state_mid_scan | slow_ready |
//                  stuck_ready                      -> ok | error ...
//   authorization <a>  not_determined | restricted | denied | allowed:
//                  what +[CBManager authorization] answers -> ok | error ...
//   log            what the central did, one line each, then "end"
//   state          connected= notifying= objects= delegates= managers=
// Without LOFTHAVEN_PHONE_CONTROL only the decoy is in range: a program that
// no test drives finds no phone.
// LOFTHAVEN_PHONE_FAULT sets the fault in force at the first manager,
// LOFTHAVEN_PHONE_AUTHORIZATION the first authorization (allowed without
// it), and LOFTHAVEN_PHONE_LOG names a file that receives the log as it grows.
//
// slow_ready and stuck_ready play macOS 11.0 and 11.1 on a new link:
// canSendWriteWithoutResponse answers NO for the first 3 polls, or for
// ever, though the link takes a write, and nothing calls
// peripheralIsReadyToSendWriteWithoutResponse: (Apple promises it only
// after a failed write). Each such NO is logged ("not ready to send").
//
// The stand-in is split by object: the shared state and its helpers
// (world.mm), the UUIDs and attributes (attribute.mm), services
// (service.mm), characteristics (characteristic.mm), peripherals and the
// phone's link (peripheral.mm), managers, their state and the radio's
// advertisements (manager.mm), and the control port (control.mm).
#pragma once

#import <CoreBluetooth/CoreBluetooth.h>
#import <Foundation/Foundation.h>

#include <dispatch/dispatch.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/common/control_server.hpp"

namespace lofthaven::cb_phone {

inline constexpr char SERVICE[] = "12E61727-B41A-436E-A1A4-BF0A6C7EC7BC";
inline constexpr char SHOT[] = "12E61728-B41A-436E-A1A4-BF0A6C7EC7BC";
inline constexpr char STATUS[] = "12E61729-B41A-436E-A1A4-BF0A6C7EC7BC";
inline constexpr char DECOY_SERVICE[] = "180D";
inline constexpr char PHONE_ID[] = "5A0C0A11-7E55-4B1D-9F3A-0123456789AB";
inline constexpr char DECOY_ID[] = "D3C0D3C0-2211-4433-8855-665544332211";

NSString* ns(const std::string& text);
std::string text(NSString* string);

using lofthaven::stand_in::hex;
using lofthaven::stand_in::unhex;

NSError* cb_error(CBError code, const char* description);

// Whether a delegate implements one of its optional methods.
bool answers(id delegate, SEL method);

// Runs `f` on `queue` (after `ms`) inside an autorelease pool, as a dispatch queue does.
void on_queue(dispatch_queue_t queue, std::function<void()> f);
void after(dispatch_queue_t queue, int ms, std::function<void()> f);

// What each object holds, kept beside the objects: GCC's runtime cannot
// add instance variables to classes the declarations already define.
struct ManagerData {
  id delegate = nil;
  dispatch_queue_t queue = nullptr;
  bool scanning = false;
  bool duplicates = false;
  bool filtered = false;
  std::set<std::string> filter;    // upper-case UUIDs
  std::set<std::string> reported;  // peripherals reported in this scan
};
struct PeripheralData {
  NSUUID* identifier = nil;
  NSString* name = nil;
  id delegate = nil;
  CBPeripheralState state = CBPeripheralStateDisconnected;
  NSArray* services = nil;
  bool can_send = true;
  int not_ready_polls = 0;          // NOs canSendWriteWithoutResponse still owes, the link ready or not
  CBCentralManager* manager = nil;  // the one connecting or connected
};
struct AttributeData {
  CBUUID* uuid = nil;
  id owner = nil;  // service: peripheral; characteristic: service
  NSArray* characteristics = nil;
  CBCharacteristicProperties properties = 0;
  NSData* value = nil;
  bool notifying = false;
};

// The radio and all the objects' data, behind one lock.
struct World {
  std::recursive_mutex mutex;
  CBManagerState state = CBManagerStateUnknown;
  CBManagerAuthorization authorization = CBManagerAuthorizationAllowedAlways;
  std::string fault = "none";
  std::map<CBCentralManager*, ManagerData> managers;
  std::map<const void*, PeripheralData> peripherals;
  std::map<const void*, AttributeData> attributes;
  CBPeripheral* phone = nil;
  CBPeripheral* decoy = nil;
  dispatch_queue_t radio = nullptr;
  unsigned tick = 0;
  bool started = false;
  bool mid_scan_pending = false;
  bool phone_in_range = false;
  std::vector<std::string> log;
  FILE* log_file = nullptr;
  // Stand-in attribute objects alive, so a test sees references the central
  // keeps; counted without the lock.
  std::atomic<long> live_objects{0};
};

// One for the process, as the framework's own state is; never freed, as the
// queues' threads may still run while the process exits.
World& world();

void note(const std::string& line);
std::string who(CBPeripheral* peripheral);

// Marks each manager's queue (by its address): the value is the manager.
inline constexpr char QUEUE_KEY = 0;

// Ends the program unless called on a manager's queue.
void require_queue(const char* call);

// The radio starts with the first manager: the phone, the decoy, the
// advertisements and the control port. Under the lock.
void start();

CBService* make_service(CBPeripheral* peripheral, const char* uuid,
                        const std::vector<std::pair<const char*, CBCharacteristicProperties>>& characteristics);
CBPeripheral* make_peripheral(const char* identifier);

// Calls the manager's delegate on its queue; the delegate is read then.
void to_manager(CBCentralManager* manager, std::function<void(id delegate)> call);
// Calls the phone's delegate on its manager's queue, while it is connected.
void to_phone(std::function<void(id delegate)> call, std::function<void()> first = {});
// The phone's link ends; `error` is nil when the central cancelled it.
void end_link(bool tell, NSError* error);

void set_state(CBManagerState state);
CBManagerState state_for(const std::string& fault);
// Every 100 ms: the phone sends its name and, in the next packet, its
// service; the decoy both at once.
void tick(void* context);

std::string lower_text(NSString* string);
std::string uuid_list(NSArray* uuids);
// The link takes writes without response again. Under the lock.
void ready_to_send();

}  // namespace lofthaven::cb_phone
