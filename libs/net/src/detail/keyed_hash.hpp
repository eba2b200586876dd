#pragma once
// Hashes for keys that other hosts choose (connection ids, addresses), keyed per process so that
// nobody can pick keys that all land in one bucket of a map.

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tarvo::net::detail {

std::size_t keyed_hash(std::span<const std::uint8_t> bytes);

// A connection id as a map key, without an allocation per lookup.
struct CidKey {
  std::array<std::uint8_t, NGTCP2_MAX_CIDLEN> bytes{};
  std::uint8_t len = 0;

  static CidKey of(std::span<const std::uint8_t> cid) {
    CidKey k;
    k.len = static_cast<std::uint8_t>(std::min(cid.size(), k.bytes.size()));
    std::copy_n(cid.begin(), k.len, k.bytes.begin());
    return k;
  }
  bool operator==(const CidKey&) const = default;
};

struct CidHash {
  std::size_t operator()(const CidKey& k) const { return keyed_hash({k.bytes.data(), k.len}); }
};

struct ResetTokenHash {
  std::size_t operator()(const std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>& t) const {
    return keyed_hash(t);
  }
};

// The address and the port only: what endpoint equality compares.
std::size_t keyed_hash(const boost::asio::ip::address& a, std::uint16_t port);

struct UdpEndpointHash {
  std::size_t operator()(const boost::asio::ip::udp::endpoint& e) const {
    return keyed_hash(e.address(), e.port());
  }
};

struct IpAddressHash {
  std::size_t operator()(const boost::asio::ip::address& a) const { return keyed_hash(a, 0); }
};

}  // namespace tarvo::net::detail
