#pragma once
// What a simulator stand-in keeps of the connections it accepted, whatever
// carries them: each one, in the order accepted, with all it received.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/error_code.hpp>

namespace lofthaven::test {

template <typename Connection>
class AcceptedConnections {
 public:
  [[nodiscard]] std::size_t accepted() const { return connections_.size(); }
  [[nodiscard]] const std::vector<std::shared_ptr<Connection>>& connections() const { return connections_; }
  [[nodiscard]] const std::string& received(std::size_t i) const { return connections_.at(i)->received; }
  [[nodiscard]] std::string all_received() const {
    std::string all;
    for (const auto& c : connections_) {
      all += c->received;
    }
    return all;
  }

  // Called with each read from a connection, after it was added to `received`.
  std::function<void(const std::shared_ptr<Connection>&, std::string_view)> on_receive;

 protected:
  void add(std::shared_ptr<Connection> conn) { connections_.push_back(std::move(conn)); }

  // Keeps what a read on `conn` brought; false once the connection has ended.
  bool keep(const std::shared_ptr<Connection>& conn, boost::system::error_code ec, std::string_view data) {
    if (ec) {
      conn->ended = true;
      return false;
    }
    conn->received += data;
    if (on_receive) {
      on_receive(conn, data);
    }
    return true;
  }

 private:
  std::vector<std::shared_ptr<Connection>> connections_;
};

}  // namespace lofthaven::test
