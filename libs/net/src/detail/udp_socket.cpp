/*
 * Opens a non-blocking UDP socket and moves datagrams in batches. recvmmsg fills up to kBatch
 * fixed slots of one receive buffer and reports GRO segment sizes. send hands a run of equal-sized
 * datagrams to the kernel as one GSO sendmsg, and falls back to sendmmsg from the moment the
 * kernel refuses the offload. Readiness comes from asio async_wait: callers wait_readable and then
 * drain with recv_batch, or retry a would_block send after wait_writable. Receive headers, buffers
 * and the output vector are members reused on every call, so the spans from one recv_batch are
 * overwritten by the next.
 */
#include "detail/udp_socket.hpp"

#include "tarvo/base/async/tuple_token.hpp"
#include "tarvo/base/log.hpp"

#include <boost/asio/ip/v6_only.hpp>

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/udp.h>

#ifndef UDP_SEGMENT
// Linux option numbers, used when the system headers do not define them.
#define UDP_SEGMENT 103
#endif
#ifndef UDP_GRO
#define UDP_GRO 104
#endif

namespace tarvo::net::detail {
namespace {

// Asked for on both the receive and send buffers: 8 MiB each.
constexpr int kSocketBuffer = 8 * 1024 * 1024;

// Both return values go unchecked: the kernel may clamp the size, and the socket runs with
// whatever results.
void set_buffer(int fd, int opt, int force_opt) {
  // The forced variant passes the system cap where the process may; else take what is allowed.
  if (setsockopt(fd, SOL_SOCKET, force_opt, &kSocketBuffer, sizeof kSocketBuffer) != 0)
    setsockopt(fd, SOL_SOCKET, opt, &kSocketBuffer, sizeof kSocketBuffer);
}

// Copies just the size of the family's address. Any family other than AF_INET6 is copied with the
// IPv4 length.
udp::endpoint from_sockaddr(const sockaddr_storage& ss) {
  udp::endpoint ep;
  const std::size_t len =
      ss.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
  std::memcpy(ep.data(), &ss, len);
  return ep;
}

}  // namespace

base::Result<std::unique_ptr<UdpSocket>> UdpSocket::bind(const base::Executor& ex,
                                                         const udp::endpoint& at) {
  // Built in place: the socket is never moved.
  std::unique_ptr<UdpSocket> u(new UdpSocket(ex));
  udp::socket& s = u->socket_;
  boost::system::error_code ec;
  s.open(at.protocol(), ec);
  // Keeps an IPv6 socket to IPv6 traffic, so IPv4 needs a socket of its own.
  if (!ec && at.address().is_v6()) s.set_option(asio::ip::v6_only(true), ec);
  if (!ec) s.bind(at, ec);
  // Non-blocking, so the direct recvmmsg, sendmsg and sendmmsg calls below return EAGAIN instead
  // of stalling the executor.
  if (!ec) s.non_blocking(true, ec);
  if (ec)
    return base::Error::msg("binding UDP {}:{}: {}", at.address().to_string(), at.port(),
                            ec.message());
  const int fd = s.native_handle();
  set_buffer(fd, SO_RCVBUF, SO_RCVBUFFORCE);
  set_buffer(fd, SO_SNDBUF, SO_SNDBUFFORCE);
  const int on = 1;
  setsockopt(fd, IPPROTO_UDP, UDP_GRO, &on, sizeof on);  // absent on old kernels: plain reads
  // Reads back the port the kernel chose when at.port() was 0.
  u->local_ = s.local_endpoint(ec);
  return u;
}

UdpSocket::UdpSocket(const base::Executor& ex)
    : socket_(ex), rx_buf_(std::make_unique_for_overwrite<std::uint8_t[]>(kBatch * kMaxDatagram)) {
  out_.reserve(kBatch);
}

base::Task<bool> UdpSocket::wait_readable() {
  auto [ec] = co_await socket_.async_wait(udp::socket::wait_read, base::kTok);
  // A cancelled wait or a closed socket yields false, which tells the caller to stop looping.
  co_return !ec && socket_.is_open();
}

base::Task<bool> UdpSocket::wait_writable() {
  auto [ec] = co_await socket_.async_wait(udp::socket::wait_write, base::kTok);
  co_return !ec && socket_.is_open();
}

std::span<const Datagram> UdpSocket::recv_batch() {
  out_.clear();
  if (!socket_.is_open()) return {};
  // Headers are rebuilt on every call because recvmmsg overwrites the name and control lengths and
  // msg_len. Slot i points at its own kMaxDatagram slice of rx_buf_.
  for (std::size_t i = 0; i < kBatch; ++i) {
    iovs_[i] = {rx_buf_.get() + i * kMaxDatagram, kMaxDatagram};
    msghdr& h = msgs_[i].msg_hdr;
    h = {};
    h.msg_name = &names_[i];
    h.msg_namelen = sizeof(sockaddr_storage);
    h.msg_iov = &iovs_[i];
    h.msg_iovlen = 1;
    h.msg_control = controls_[i].data();
    h.msg_controllen = controls_[i].size();
    msgs_[i].msg_len = 0;
  }
  // n <= 0 covers both EAGAIN and real errors, and both give an empty batch.
  const int n = recvmmsg(socket_.native_handle(), msgs_.data(), kBatch, MSG_DONTWAIT, nullptr);
  if (n <= 0) return {};
  for (int i = 0; i < n; ++i) {
    Datagram d;
    d.data = {rx_buf_.get() + static_cast<std::size_t>(i) * kMaxDatagram, msgs_[i].msg_len};
    d.from = from_sockaddr(names_[i]);
    msghdr& h = msgs_[i].msg_hdr;
    // With GRO, one slot can hold several coalesced datagrams, and the cmsg gives their size. For
    // example, 4500 bytes with segment 1500 is three datagrams. Without the cmsg, segment stays 0.
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int seg = 0;
        std::memcpy(&seg, CMSG_DATA(c), sizeof seg);
        d.segment = static_cast<std::size_t>(seg);
      }
    }
    out_.push_back(d);
  }
  return out_;
}

SendStatus UdpSocket::send(const udp::endpoint& to, std::span<const std::uint8_t> data,
                           std::size_t segment) {
  if (!socket_.is_open()) return SendStatus::failed;
  // A payload that fits in one segment, or a socket whose GSO was switched off, goes through
  // send_each.
  if (!gso_ || data.size() <= segment) return send_each(to, data, segment);

  iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
  // Room for exactly one cmsg carrying a 16-bit segment size. The cast below keeps only the low 16
  // bits of segment.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr h{};
  h.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
  h.msg_namelen = static_cast<socklen_t>(to.size());
  h.msg_iov = &iov;
  h.msg_iovlen = 1;
  h.msg_control = control;
  h.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&h);
  c->cmsg_level = SOL_UDP;
  c->cmsg_type = UDP_SEGMENT;
  c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(c), &seg, sizeof seg);
  for (;;) {
    // The kernel takes the whole buffer and splits it into datagrams of segment bytes.
    if (sendmsg(socket_.native_handle(), &h, 0) >= 0) return SendStatus::sent;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return SendStatus::would_block;
    // These errors mean the route or device cannot segment.
    if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP) {
      // No segmentation offload on this path: send the datagrams one by one from now on.
      base::logger("tarvo_net::udp")->debug("UDP GSO unavailable: {}", std::strerror(errno));
      // Stays off for the rest of the socket's life, so every later send goes through send_each.
      gso_ = false;
      return send_each(to, data, segment);
    }
    return SendStatus::failed;
  }
}

SendStatus UdpSocket::send_each(const udp::endpoint& to, std::span<const std::uint8_t> data,
                                std::size_t segment) {
  std::array<mmsghdr, kMaxSegments> msgs{};
  std::array<iovec, kMaxSegments> iovs{};
  std::size_t count = 0;
  // Cuts data into at most kMaxSegments slices. For example, 3500 bytes with segment 1200 gives
  // 1200, 1200 and 1100. Bytes past the 64th slice are not sent.
  for (std::size_t off = 0; off < data.size() && count < kMaxSegments; off += segment, ++count) {
    iovs[count] = {const_cast<std::uint8_t*>(data.data() + off),
                   std::min(segment, data.size() - off)};
    msghdr& h = msgs[count].msg_hdr;
    h.msg_name = const_cast<void*>(static_cast<const void*>(to.data()));
    h.msg_namelen = static_cast<socklen_t>(to.size());
    h.msg_iov = &iovs[count];
    h.msg_iovlen = 1;
  }
  std::size_t done = 0;
  // sendmmsg may accept only some of the messages, so the loop resumes at the first unsent one.
  while (done < count) {
    const int n = sendmmsg(socket_.native_handle(), msgs.data() + done,
                           static_cast<unsigned>(count - done), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Datagrams that did not go out count as lost; QUIC sends them again.
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        return done == 0 ? SendStatus::would_block : SendStatus::sent;
      return SendStatus::failed;
    }
    done += static_cast<std::size_t>(n);
  }
  return SendStatus::sent;
}

// The error_code overload keeps close from throwing. Pending async_waits complete with an error,
// so wait_readable and wait_writable return false.
void UdpSocket::close() {
  boost::system::error_code ec;
  socket_.close(ec);
}

}  // namespace tarvo::net::detail
