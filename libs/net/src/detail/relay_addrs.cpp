/*
 * Gives relayed paths stable virtual IPv6 addresses under 100::/64 and maps each remote one back
 * to its relay and peer. Two maps are kept in step: by_peer_ from (relay, peer) to address and
 * targets_ from address back to (relay, peer); remote_for fills both and prune empties both
 * together.
 */
#include "detail/relay_addrs.hpp"

#include <vector>

namespace tarvo::net::detail {
namespace {

namespace ip = boost::asio::ip;

// 100::/64, then a kind byte, the relay's number (2 bytes) and the peer's slot (4 bytes).
constexpr std::uint8_t kLocal = 1, kRemote = 2;
constexpr std::uint16_t kPort = 1;

// Example: kind kRemote, relay 3 and slot 5 give bytes 9 and 10 as 00 03 and bytes 12 to 15 as 00
// 00 00 05, with byte 11 and bytes 1 to 7 left zero.
ip::udp::endpoint make(std::uint8_t kind, std::size_t relay, std::uint32_t slot) {
  ip::address_v6::bytes_type b{};
  b[0] = 0x01;
  b[8] = kind;
  b[9] = static_cast<std::uint8_t>(relay >> 8);
  b[10] = static_cast<std::uint8_t>(relay);
  for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<std::uint8_t>(slot >> (24 - 8 * i));
  return {ip::address_v6(b), kPort};
}

}  // namespace

ip::udp::endpoint RelayAddrs::local_for(std::size_t relay) { return make(kLocal, relay, 0); }

// The port is not checked; any IPv6 address whose first eight bytes are 01 and then seven zeros
// counts.
bool RelayAddrs::is_virtual(const udp::endpoint& a) {
  if (!a.address().is_v6()) return false;
  const auto b = a.address().to_v6().to_bytes();
  for (int i = 1; i < 8; ++i)
    if (b[i] != 0) return false;
  return b[0] == 0x01;
}

ip::udp::endpoint RelayAddrs::remote_for(std::size_t relay, const EndpointId& peer) {
  const PeerKey key{relay, peer};
  if (auto it = by_peer_.find(key); it != by_peer_.end()) return it->second;
  // Slots only count up, so a pair that prune forgot gets a fresh address on its next use.
  const auto addr = make(kRemote, relay, next_slot_++);
  by_peer_.emplace(key, addr);
  targets_.emplace(addr, Target{relay, peer});
  return addr;
}

std::optional<RelayAddrs::Target> RelayAddrs::lookup(const udp::endpoint& remote) const {
  auto it = targets_.find(remote);
  if (it == targets_.end()) return std::nullopt;
  return it->second;
}

void RelayAddrs::prune(const std::function<bool(const udp::endpoint&)>& in_use) {
  if (targets_.size() <= kMaxRemotes) return;
  // Addresses are gathered first and erased after, since erasing from targets_ while walking it
  // would break the loop; when all are in use, nothing goes.
  std::vector<udp::endpoint> unused;
  for (const auto& [addr, target] : targets_)
    if (!in_use(addr)) unused.push_back(addr);
  for (const auto& addr : unused) {
    auto it = targets_.find(addr);
    by_peer_.erase(PeerKey{it->second.relay, it->second.peer});
    targets_.erase(it);
  }
}

}  // namespace tarvo::net::detail
