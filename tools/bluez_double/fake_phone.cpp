// fake_phone: plays the Lofthaven iPhone app on a D-Bus bus with no
// Bluetooth behind it. It serves a BlueZ double there with one phone that
// advertises the Lofthaven service, accepts the bridge, sends shots and
// prints whatever the bridge writes to it.
//
//   fake_phone [--bus ADDRESS] [--powered-off | --no-adapter] [--rssi DBM]
//              [--name NAME] [--announce-connected] [SHOT...]
//
// The bus is ADDRESS, else $DBUS_SYSTEM_BUS_ADDRESS (the bus the bridge uses).
// Each SHOT argument, then each line read from standard input, is sent as one
// shot notification once the bridge has subscribed (earlier ones wait). Input
// lines ":drop" (the phone walks out of range) and ":quit" are commands.
// --powered-off starts with Bluetooth switched off, --no-adapter with the
// adapter unplugged. --rssi has every advertisement report DBM (127: the
// controller had none). --name advertises NAME (any bytes a device in
// range might send) with the product's service. --announce-connected has the daemon signal Connected
// when the bridge connects, which it mostly does not.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>

#include "engine/constants.hpp"
#include "tools/bluez_double/bluez_double.hpp"

namespace {

namespace asio = boost::asio;
using lofthaven::bluez_double::BluezDouble;

// Printable form of bytes written by the bridge.
std::string shown(const std::string& bytes) {
  std::string out;
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      static constexpr char HEX[] = "0123456789abcdef";
      out += "\\x";
      out += HEX[c >> 4U];
      out += HEX[c & 0xfU];
    }
  }
  return out;
}

void say(const std::string& line) { std::cout << "fake_phone: " << line << std::endl; }

int run(int argc, char** argv) {
  std::string address;
  std::deque<std::string> pending;
  bool powered_off = false;
  bool no_adapter = false;
  bool announce_connected = false;
  std::optional<std::int16_t> rssi;
  std::string name = "Lofthaven";
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--bus" && i + 1 < argc) {
      address = argv[++i];
    } else if (arg == "--powered-off") {
      powered_off = true;
    } else if (arg == "--no-adapter") {
      no_adapter = true;
    } else if (arg == "--announce-connected") {
      announce_connected = true;
    } else if (arg == "--name" && i + 1 < argc) {
      name = argv[++i];
    } else if (arg == "--rssi" && i + 1 < argc) {
      rssi = static_cast<std::int16_t>(std::stoi(argv[++i]));
    } else if (arg == "-h" || arg == "--help") {
      std::cout << "usage: fake_phone [--bus ADDRESS] [--powered-off | --no-adapter] [--rssi DBM] "
                   "[--name NAME] [--announce-connected] [SHOT...]\n";
      return 0;
    } else {
      pending.push_back(arg);
    }
  }
  if (address.empty()) {
    if (const char* env = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) {
      address = env;
    }
  }
  if (address.empty()) {
    std::cerr << "fake_phone: give --bus ADDRESS or set DBUS_SYSTEM_BUS_ADDRESS\n";
    return 2;
  }

  asio::io_context io;
  std::optional<BluezDouble> bluez;
  try {
    bluez.emplace(io.get_executor(), address);
  } catch (const std::exception& e) {
    std::cerr << "fake_phone: " << e.what() << "\n";
    return 1;
  }
  bluez->announce_connected(announce_connected);
  const auto phone = bluez->add_device({"F0:0D:1F:AC:E0:01", name, {std::string{lofthaven::SERVICE_UUID}}});
  if (rssi) {
    bluez->set_rssi(phone, *rssi);
  }
  if (powered_off) {
    bluez->set_powered(false);
  }
  if (no_adapter) {
    bluez->remove_adapter();
  }
  bool subscribed = false;

  auto send = [&](const std::string& shot) {
    if (bluez->notify(phone, shot)) {
      say("sent shot: " + shown(shot));
    }
  };
  auto flush = [&] {
    while (subscribed && !pending.empty()) {
      send(pending.front());
      pending.pop_front();
    }
  };
  bluez->on_discovery = [&] { say("the bridge is scanning"); };
  bluez->on_connect = [&](const std::string&) { say("bridge connected"); };
  bluez->on_subscribe = [&](const std::string&) {
    say("bridge subscribed to shots");
    subscribed = true;
    flush();
  };
  bluez->on_disconnect = [&](const std::string&) {
    say("disconnected");
    subscribed = false;
  };
  bluez->on_write = [&](const std::string&, const lofthaven::bluez_double::Write& write) {
    say("bridge wrote: " + shown(write.value));
  };

  asio::signal_set signals{io, SIGINT, SIGTERM};
  signals.async_wait([&](const boost::system::error_code&, int) { io.stop(); });

  // Standard input may be a terminal, a pipe or a file: a plain blocking
  // reader thread handles all of them and hands each line to the loop.
  std::thread{[&io, &bluez, &pending, &send, &flush, &subscribed, phone] {
    std::string line;
    while (std::getline(std::cin, line)) {
      asio::post(io, [&, line] {
        if (line == ":quit") {
          io.stop();
        } else if (line == ":drop") {
          bluez->drop_link(phone);
        } else if (subscribed) {
          send(line);
        } else {
          pending.push_back(line);
        }
        flush();
      });
    }
  }}.detach();

  say("advertising as Lofthaven on " + address);
  io.run();
  // The reader thread may still be blocked on standard input and must not
  // outlive the loop it posts to: leave without tearing anything down.
  std::cout.flush();
  std::quick_exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "failed\n");
  }
  return 1;
}
