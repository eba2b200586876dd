#pragma once
// The host's interface addresses, and the networks they are on.

#include <boost/asio/ip/address.hpp>

#include <vector>

namespace tarvo::net::detail {

// Every configured IPv4 and IPv6 address of an interface that is up, loopback included;
// link-local IPv6 addresses are left out (they need a zone to be dialled).
std::vector<boost::asio::ip::address> interface_addresses();

// An interface address with the length of its network's prefix.
struct InterfaceNetwork {
  boost::asio::ip::address addr;
  unsigned prefix = 0;
  bool contains(const boost::asio::ip::address& a) const;
};

// The networks of the addresses above.
std::vector<InterfaceNetwork> interface_networks();

}  // namespace tarvo::net::detail
