#pragma once
// The network a source address belongs to, as far as one party is likely to hold it all: its /24
// for IPv4 and its /48 for IPv6 (a home is given a /56 or a /48, a free tunnel a /48). One host may
// hold many addresses (an IPv6 host holds millions, across 256 or more /64s), so limits per
// address alone do not bind where limits per network still do.

#include <boost/asio/ip/address.hpp>

namespace tarvo::net::detail {

// The address with its host bits cleared; an IPv4-mapped IPv6 address counts as the IPv4 one, and a
// relayed peer's virtual address has its relay for a network.
boost::asio::ip::address source_network(const boost::asio::ip::address& a);

}  // namespace tarvo::net::detail
