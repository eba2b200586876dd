#pragma once
// The IP addresses at which this endpoint may be reached: every interface address with the bound
// UDP port of its family, and each address a relay sees for this host that is none of those. Behind
// address translation that keeps the source port (as Linux masquerading does where it can), the
// relay-seen address with the endpoint's own port is the outside address of its socket.

#include "tarvo/net/peer_addr.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <span>
#include <vector>

namespace tarvo::net::direct {

// A port of 0: that family is not bound. Sorted, each address once.
std::vector<IpAddr> own_ip_addrs(std::span<const boost::asio::ip::address> interfaces, std::uint16_t port_v4,
                                 std::uint16_t port_v6, std::span<const boost::asio::ip::address> relay_seen);

}  // namespace tarvo::net::direct
