// Control: when LOFTHAVEN_PHONE_CONTROL names a port, a line protocol on
// 127.0.0.1:<port> (one client at a time, one reply per command):
//   notify <hex>   the phone notifies a shot, once "ok" is sent -> ok | error ...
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
#pragma once

#include <string>

namespace lofthaven::stand_in {
struct Reply;
}  // namespace lofthaven::stand_in

namespace lofthaven::winrt_phone {

// The reply to one command line, and what the command does once it is sent.
stand_in::Reply command(const std::string& line);

// Once per process, at the first activation: the log file, the fault in force
// and the control port, as the environment names them.
void start_once();

}  // namespace lofthaven::winrt_phone
