#pragma once
// A UDP socket with batched I/O: recvmmsg with receive offload (GRO) and sends with segmentation
// offload (GSO), falling back to sendmmsg where the kernel lacks them.

#include "detail/packet_sink.hpp"
#include "tarvo/base/error.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <sys/socket.h>

namespace tarvo::net::detail {

// One received datagram (with GRO possibly several of `segment` bytes each).
struct Datagram {
  std::span<const std::uint8_t> data;
  udp::endpoint from;
  std::size_t segment = 0;  // 0: a single datagram
};

class UdpSocket final : public PacketSink {
 public:
  static constexpr std::size_t kBatch = 32;
  static constexpr std::size_t kMaxDatagram = 65536;
  static constexpr std::size_t kMaxSegments = 64;

  static base::Result<std::unique_ptr<UdpSocket>> bind(const base::Executor& ex,
                                                       const udp::endpoint& at);

  // Waits until the socket is readable (or writable); false when the socket was closed.
  base::Task<bool> wait_readable();
  base::Task<bool> wait_writable() override;

  // Takes the datagrams waiting now without blocking; the spans live until the next call.
  std::span<const Datagram> recv_batch();

  // Sends `data` as datagrams of `segment` bytes (the last may be shorter) to one address.
  SendStatus send(const udp::endpoint& to, std::span<const std::uint8_t> data,
                  std::size_t segment) override;

  const udp::endpoint& local() const override { return local_; }
  bool is_v6() const { return local_.address().is_v6(); }
  void close();

 private:
  explicit UdpSocket(const base::Executor& ex);
  SendStatus send_each(const udp::endpoint& to, std::span<const std::uint8_t> data,
                       std::size_t segment);

  udp::socket socket_;
  udp::endpoint local_;
  bool gso_ = true;
  // Left uninitialised: zeroing it touched every page of it at start for nothing.
  std::unique_ptr<std::uint8_t[]> rx_buf_;
  std::array<mmsghdr, kBatch> msgs_{};
  std::array<iovec, kBatch> iovs_{};
  std::array<sockaddr_storage, kBatch> names_{};
  std::array<std::array<char, 64>, kBatch> controls_{};
  std::vector<Datagram> out_;
};

}  // namespace tarvo::net::detail
