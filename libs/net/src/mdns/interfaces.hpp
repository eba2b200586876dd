#pragma once
// The interfaces multicast DNS runs on: up, able to multicast, with an IPv4 address.

#include <boost/asio/ip/address.hpp>

#include <string>
#include <vector>

namespace tarvo::net::mdns {

struct Interface {
  unsigned index = 0;
  std::string name;
  // Its IPv4 addresses and its IPv6 addresses that are not link-local (those need a zone to be
  // dialled), sorted.
  std::vector<boost::asio::ip::address> addresses;
  bool operator==(const Interface&) const = default;
};

// Sorted by index.
std::vector<Interface> multicast_interfaces();

}  // namespace tarvo::net::mdns
