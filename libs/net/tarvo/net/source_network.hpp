#pragma once
// The network a source address belongs to, as the endpoint's admission groups the hosts that dial
// it: what one party is likely to hold whole. For layers above that bound what a source may hold.

#include <boost/asio/ip/address.hpp>

namespace tarvo::net {

// The address with its host bits cleared (a /24 of IPv4, a /64 of IPv6); an IPv4-mapped IPv6
// address counts as the IPv4 one.
boost::asio::ip::address source_network(const boost::asio::ip::address& a);

}  // namespace tarvo::net
