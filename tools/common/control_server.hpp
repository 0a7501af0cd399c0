// The stand-in phones' control channel: a line protocol on 127.0.0.1:<port>
// that a test drives, one client at a time, one reply line per command line.
// Only the sockets differ between the systems the stand-ins run on, so the
// loop is shared and each stand-in keeps its commands.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace lofthaven::stand_in {

// The reply to "log": one line per entry, then "end".
inline std::string log_reply(const std::vector<std::string>& log) {
  std::string out;
  for (const auto& entry : log) {
    out += entry + "\n";
  }
  return out + "end";
}

// Bytes travel over the control channel as lower-case hex.
inline std::string hex(const std::string& bytes) {
  static const char DIGITS[] = "0123456789abcdef";
  std::string out;
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    out += DIGITS[c >> 4];
    out += DIGITS[c & 15];
  }
  return out;
}

// The bytes `text` spells in hex, or nothing when it is not hex.
inline std::optional<std::string> unhex(const std::string& text) {
  if (text.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    char* end = nullptr;
    const std::string pair = text.substr(i, 2);
    const long value = std::strtol(pair.c_str(), &end, 16);
    if (end != pair.c_str() + 2) {
      return std::nullopt;
    }
    out += static_cast<char>(value);
  }
  return out;
}

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket NO_SOCKET = INVALID_SOCKET;
inline void close_socket(Socket socket) { closesocket(socket); }
inline long receive(Socket socket, char* into, std::size_t size) {
  return recv(socket, into, static_cast<int>(size), 0);
}
inline long send_some(Socket socket, const char* from, std::size_t size) {
  return send(socket, from, static_cast<int>(size), 0);
}
#else
using Socket = int;
inline constexpr Socket NO_SOCKET = -1;
inline void close_socket(Socket socket) { close(socket); }
inline long receive(Socket socket, char* into, std::size_t size) { return recv(socket, into, size, 0); }
// MSG_NOSIGNAL: a test that hangs up early must not end the program under test.
inline long send_some(Socket socket, const char* from, std::size_t size) {
  return send(socket, from, size, MSG_NOSIGNAL);
}
#endif

inline void send_all(Socket socket, const std::string& bytes) {
  for (std::size_t sent = 0; sent < bytes.size();) {
    const long n = send_some(socket, bytes.data() + sent, bytes.size() - sent);
    if (n <= 0) {
      return;
    }
    sent += static_cast<std::size_t>(n);
  }
}

// A command's reply, and what the command does once the reply is sent. The
// stand-in lives inside the program under test, which an event it raises can
// end (`bridge --diagnose` ends on its first shot): raised before the reply
// went out, that event could take the reply with the program.
struct Reply {
  std::string line;
  std::function<void()> then{};
};

inline void answer(Socket client, const std::string& reply) { send_all(client, reply + "\n"); }
inline void answer(Socket client, const Reply& reply) {
  send_all(client, reply.line + "\n");
  if (reply.then) {
    reply.then();
  }
}

// Serves the control channel on the calling thread until the process ends.
// `command` takes a line without its line end (a CR before the LF is
// dropped too) and returns the reply without its own, as a string or as a
// Reply. Returns, after a line on stderr naming `who`, only when the port
// cannot be had.
template <typename Command>
void serve_control(const char* who, std::uint16_t port, Command command) {
#ifdef _WIN32
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
    std::fprintf(stderr, "%s: no sockets\n", who);
    return;
  }
#endif
  const Socket listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (listener == NO_SOCKET) {
    std::fprintf(stderr, "%s: no socket for the control channel\n", who);
    return;
  }
#ifndef _WIN32
  // A test that runs again at once finds the port free of the last run.
  const int yes = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(listener, 4) != 0) {
    std::fprintf(stderr, "%s: cannot listen on 127.0.0.1:%u\n", who, static_cast<unsigned>(port));
    close_socket(listener);
    return;
  }
  for (;;) {
    const Socket client = accept(listener, nullptr, nullptr);
    if (client == NO_SOCKET) {
      continue;
    }
    std::string pending;
    std::array<char, 4096> chunk{};
    for (;;) {
      const long n = receive(client, chunk.data(), chunk.size());
      if (n <= 0) {
        break;
      }
      pending.append(chunk.data(), static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        auto line = pending.substr(0, end);
        pending.erase(0, end + 1);
        if (!line.empty() && line.back() == '\r') {
          line.pop_back();
        }
        answer(client, command(line));
      }
    }
    close_socket(client);
  }
}

}  // namespace lofthaven::stand_in
