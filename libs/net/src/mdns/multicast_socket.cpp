/*
 * Sets up and drives the shared multicast DNS socket. open builds an IPv4 UDP socket bound to the
 * port with address and port reuse, hop limit 255, loopback and non-blocking mode, then asks for
 * packet info; join adds group membership once per interface; send picks the outgoing interface
 * before each datagram. Receiving is wait_readable followed by try_recv until it returns nothing,
 * every datagram read into the one member buffer.
 */
#include "mdns/multicast_socket.hpp"

#include "tarvo/base/async/tuple_token.hpp"

#include <boost/asio/ip/multicast.hpp>

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

namespace tarvo::net::mdns {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;

const asio::ip::address_v4 kGroup = asio::ip::make_address_v4("224.0.0.251");

// The ip_mreqn chooses the interface by index; its address field stays zero.
ip_mreqn group_on(unsigned interface) {
  ip_mreqn m{};
  m.imr_multiaddr.s_addr = htonl(kGroup.to_uint());
  m.imr_ifindex = static_cast<int>(interface);
  return m;
}

}  // namespace

base::Result<std::unique_ptr<MulticastSocket>> MulticastSocket::open(const base::Executor& ex) {
  std::unique_ptr<MulticastSocket> s(new MulticastSocket(ex));
  boost::system::error_code ec;
  s->socket_.open(udp::v4(), ec);
  // Each step runs only if every step before it succeeded, and the first error is reported with
  // the port.
  if (!ec) s->socket_.set_option(udp::socket::reuse_address(true), ec);
  // Every node on the host, and any responder of the system, listens on the same port.
  int on = 1;
  if (!ec && ::setsockopt(s->socket_.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0)
    ec = boost::system::error_code(errno, boost::system::system_category());
  // Both reuse options are set before bind, which would otherwise fail while another responder
  // holds the port.
  if (!ec) s->socket_.bind(udp::endpoint(asio::ip::address_v4::any(), kPort), ec);
  if (!ec) s->socket_.set_option(asio::ip::multicast::hops(255), ec);  // link-local only: 255 by rule
  // Loopback lets other nodes on the same host hear this one's datagrams.
  if (!ec) s->socket_.set_option(asio::ip::multicast::enable_loopback(true), ec);
  if (!ec) s->socket_.non_blocking(true, ec);
  if (ec) return base::Error::msg("multicast DNS socket on port {}: {}", kPort, ec.message());
  // IP_PKTINFO makes recvmsg report the arrival interface in a control message.
  if (::setsockopt(s->socket_.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    return base::Error::msg("multicast DNS socket: {}", std::strerror(errno));
  return s;
}

base::Result<void> MulticastSocket::join(unsigned interface) {
  if (joined_.contains(interface)) return base::Ok{};
  const ip_mreqn m = group_on(interface);
  // EADDRINUSE says the membership is already in place, so it counts as joined.
  if (::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m) != 0 &&
      errno != EADDRINUSE)
    return base::Error::msg("joining the multicast DNS group: {}", std::strerror(errno));
  joined_.insert(interface);
  return base::Ok{};
}

void MulticastSocket::send(unsigned interface, std::span<const std::uint8_t> data) {
  if (!socket_.is_open()) return;
  const ip_mreqn m = group_on(interface);
  // The outgoing interface is a socket-wide setting, so it is set again before every send; if that
  // fails the datagram is dropped, and send errors are ignored too.
  if (::setsockopt(socket_.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &m, sizeof m) != 0) return;
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(data.data(), data.size()), udp::endpoint(kGroup, kPort), 0, ec);
}

base::Task<bool> MulticastSocket::wait_readable() {
  if (!socket_.is_open()) co_return false;
  auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, base::kTok);
  // Closing the socket ends a pending wait with an error, so the caller sees false.
  co_return !ec && socket_.is_open();
}

std::optional<MulticastSocket::Received> MulticastSocket::try_recv() {
  if (!socket_.is_open()) return std::nullopt;
  sockaddr_in from{};
  iovec iov{buf_.data(), buf_.size()};
  // Room for one in_pktinfo control message, aligned as the CMSG macros expect.
  alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(in_pktinfo))> control{};
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, MSG_DONTWAIT);
  // Nothing waiting gives an error such as EAGAIN, read as no datagram.
  if (n < 0) return std::nullopt;
  Received r;
  // A datagram larger than any multicast DNS message is cut short and then fails to decode.
  r.data = std::span<const std::uint8_t>(buf_.data(), static_cast<std::size_t>(n));
  // An empty span fails the first header read in decode.
  if (msg.msg_flags & MSG_TRUNC) r.data = {};
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      // Copied out because CMSG_DATA need not be aligned for in_pktinfo.
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // If no packet info came, interface stays 0.
      r.interface = static_cast<unsigned>(info.ipi_ifindex);
    }
  r.from = udp::endpoint(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
  return r;
}

void MulticastSocket::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace tarvo::net::mdns
