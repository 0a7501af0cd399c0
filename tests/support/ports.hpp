#pragma once
// A loopback port on which nothing listens: bound once to an ephemeral port,
// then released. Connecting to it is refused until someone listens there,
// which a test may then do itself.

#include <cstdint>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace lofthaven::test {

inline std::uint16_t unused_port() {
  boost::asio::io_context io;
  const boost::asio::ip::tcp::acceptor acceptor{io, {boost::asio::ip::address_v4::loopback(), 0}};
  return acceptor.local_endpoint().port();
}

}  // namespace lofthaven::test
