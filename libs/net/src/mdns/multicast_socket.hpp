#pragma once
// The multicast DNS socket: UDP port 5353 shared with any other responder on the host, the group
// 224.0.0.251 joined on each interface, sends out of one chosen interface, and for every datagram
// the interface it came in on.

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/error.hpp"

#include <boost/asio/ip/udp.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>

namespace tarvo::net::mdns {

inline constexpr std::uint16_t kPort = 5353;

class MulticastSocket {
 public:
  struct Received {
    std::span<const std::uint8_t> data;  // lives until the next receive
    unsigned interface = 0;
    boost::asio::ip::udp::endpoint from;
  };

  static base::Result<std::unique_ptr<MulticastSocket>> open(const base::Executor& ex);

  // Joins the group on the interface; joining twice does nothing.
  base::Result<void> join(unsigned interface);
  // Sends one datagram to the group out of the interface; a full buffer drops it, as any lost
  // datagram, and the querier asks again.
  void send(unsigned interface, std::span<const std::uint8_t> data);

  // False once the socket is closed.
  base::Task<bool> wait_readable();
  // A datagram waiting now, without blocking.
  std::optional<Received> try_recv();
  void close();

 private:
  explicit MulticastSocket(const base::Executor& ex) : socket_(ex) {}

  boost::asio::ip::udp::socket socket_;
  std::set<unsigned> joined_;
  std::array<std::uint8_t, 9000> buf_{};
};

}  // namespace tarvo::net::mdns
