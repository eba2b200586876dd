#pragma once
// The messages by which two endpoints of a relayed connection find a direct path: each tells the
// other its candidate addresses over the relay, then both send pings from their UDP sockets to the
// other's candidates, and a ping is answered by a pong. Every message is sealed with the two
// devices' keys (crypto_box over X25519 keys converted from the Ed25519 ones), so no third party
// can make an endpoint probe or move to an address of its choosing.
//
//   frame     = magic [4] | sender id [32] | nonce [24] | box (MAC [16] | plaintext)
//   plaintext = sender id [32] | type u8 | body
//     candidates (1)  count u8 (at most kMaxCandidates) | addr*
//     ping (2)        txid [12]
//     pong (3)        txid [12] | addr: the ping's source as the answerer saw it
//   addr      = family u8 (4 or 6) | address [4 or 16] | port u16 (big-endian)
//
// The magic's first byte has QUIC's fixed bit (0x40) clear, which every QUIC v1 packet has set, so
// a receiver tells these messages apart from QUIC packets on the same socket or relay link. The
// sender id travels in the clear so that the receiver knows which key opens the box; inside it
// must name the same key, which keeps a message from being turned back to its sender (both
// directions share one key).

#include "tarvo/base/error.hpp"
#include "tarvo/net/endpoint_id.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

namespace tarvo::net::direct {

inline constexpr std::array<std::uint8_t, 4> kMagic = {0x2a, 't', 'v', 'd'};
inline constexpr std::size_t kMaxCandidates = 16;
inline constexpr std::size_t kTxidSize = 12;

using Bytes = std::vector<std::uint8_t>;
using Txid = std::array<std::uint8_t, kTxidSize>;

struct Candidates {
  std::vector<IpAddr> addrs;
  bool operator==(const Candidates&) const = default;
};

struct Ping {
  Txid txid{};
  bool operator==(const Ping&) const = default;
};

struct Pong {
  Txid txid{};
  IpAddr observed;
  bool operator==(const Pong&) const = default;
};

using Body = std::variant<Candidates, Ping, Pong>;

struct Message {
  EndpointId sender;
  Body body;
  bool operator==(const Message&) const = default;
};

// The shared key of two devices; wiped when dropped.
class SealKey {
 public:
  // None when either key does not convert (a peer key of small order).
  static std::optional<SealKey> between(const SecretKey& own, const EndpointId& peer);
  SealKey(const SealKey&) = default;
  SealKey& operator=(const SealKey&) = default;
  ~SealKey();

  const std::array<std::uint8_t, 32>& bytes() const { return key_; }

 private:
  SealKey() = default;
  std::array<std::uint8_t, 32> key_{};
};

// Whether the bytes open as one of these messages rather than a QUIC packet.
bool is_probe_frame(std::span<const std::uint8_t> bytes);
// The sender id in a frame's clear header; none for what is too short to be a frame.
std::optional<EndpointId::Bytes> frame_sender(std::span<const std::uint8_t> frame);

// The plaintext of a message, and back; decoding reads untrusted bytes strictly (no trailing bytes).
Bytes encode_plain(const Message& m);
base::Result<Message> decode_plain(std::span<const std::uint8_t> bytes);

// A frame for the key's peer with a fresh random nonce; `m.sender` is this device's id.
Bytes seal(const SealKey& key, const Message& m);
// Opens a frame that `sender` sealed with this key: the header and the plaintext must both name it.
base::Result<Message> open(const SealKey& key, const EndpointId& sender, std::span<const std::uint8_t> frame);

}  // namespace tarvo::net::direct
