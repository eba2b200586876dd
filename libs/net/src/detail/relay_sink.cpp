#include "detail/relay_sink.hpp"

#include "relay/wire.hpp"

#include <array>

namespace tarvo::net::detail {

RelaySink::RelaySink(base::Executor strand, std::size_t index, const RelayAddrs& addrs)
    : index_(index), local_(RelayAddrs::local_for(index)), addrs_(addrs), link_(std::move(strand)) {}

SendStatus RelaySink::send(const udp::endpoint& to, std::span<const std::uint8_t> data,
                           std::size_t segment) {
  const auto target = addrs_.lookup(to);
  if (!target || target->relay != index_ || segment == 0 || segment > relay::kMaxDatagram)
    return SendStatus::failed;
  constexpr std::size_t kMaxSegments = 64;
  std::array<std::span<const std::uint8_t>, kMaxSegments> parts;
  std::size_t n = 0;
  for (std::size_t off = 0; off < data.size() && n < parts.size(); off += segment)
    parts[n++] = data.subspan(off, std::min(segment, data.size() - off));
  // What the queue does not take is lost like any datagram; QUIC sends it again.
  if (link_.send(target->peer, std::span(parts).first(n)) == 0 && !connected()) return SendStatus::failed;
  return SendStatus::sent;
}

}  // namespace tarvo::net::detail
