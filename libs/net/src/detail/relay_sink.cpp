/*
 * Splits a batch of equal-sized datagrams for a peer's virtual address into spans and pushes them
 * onto the relay link in one call, mapping the link's answer to a send status.
 */
#include "detail/relay_sink.hpp"

#include "tarvo/net/relay/wire.hpp"

#include <array>

namespace tarvo::net::detail {

RelaySink::RelaySink(std::size_t index, const RelayAddrs& addrs)
    : index_(index), local_(RelayAddrs::local_for(index)), addrs_(addrs), link_(base::new_strand(relay_io_executor())) {}

SendStatus RelaySink::send(const udp::endpoint& to, std::span<const std::uint8_t> data,
                           std::size_t segment) {
  const auto target = addrs_.lookup(to);
  // A segment of zero would never advance the split loop below; an unknown address, or one of
  // another relay, cannot go out through this sink.
  if (!target || target->relay != index_ || segment == 0 || segment > relay::kMaxDatagram)
    return SendStatus::failed;
  constexpr std::size_t kMaxSegments = 64;
  std::array<std::span<const std::uint8_t>, kMaxSegments> parts;
  std::size_t n = 0;
  // Example: 3000 bytes in segments of 1200 give spans of 1200, 1200 and 600.
  for (std::size_t off = 0; off < data.size() && n < parts.size(); off += segment)
    parts[n++] = data.subspan(off, std::min(segment, data.size() - off));
  switch (link_.send_all(target->peer, std::span(parts).first(n))) {
    case relay::PushAll::queued:
      return SendStatus::sent;
    case relay::PushAll::full:
      return SendStatus::would_block;
    case relay::PushAll::refused:
      break;
  }
  // Not connected: lost like any datagram; QUIC sends it again.
  return SendStatus::failed;
}

base::Task<bool> RelaySink::wait_writable() {
  co_await link_.room();
  co_return true;
}

}  // namespace tarvo::net::detail
