#pragma once
// Where a connection's packets go: a UDP socket, or the link to a relay server. ngtcp2 keeps the
// sink of each path as the path's user data, so every packet leaves on the transport of the path
// it was written for.

#include "tarvo/base/async/task.hpp"

#include <boost/asio/ip/udp.hpp>

#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvo::net::detail {

namespace asio = boost::asio;
using udp = asio::ip::udp;

enum class SendStatus { sent, would_block, failed };

class PacketSink {
 public:
  virtual ~PacketSink() = default;
  // Sends `data` as datagrams of `segment` bytes (the last may be shorter) to one address.
  virtual SendStatus send(const udp::endpoint& to, std::span<const std::uint8_t> data,
                          std::size_t segment) = 0;
  // Waits until a send may go through again; false once the sink is closed.
  virtual base::Task<bool> wait_writable() = 0;
  // The local address of the sink's paths (a relay's is virtual).
  virtual const udp::endpoint& local() const = 0;
};

// One path of a connection: the sink its packets take and the peer's address there.
struct PacketPath {
  PacketSink* sink = nullptr;
  udp::endpoint remote;
  bool operator==(const PacketPath&) const = default;
};

}  // namespace tarvo::net::detail
