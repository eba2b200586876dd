#pragma once
// The host's interface addresses.

#include <boost/asio/ip/address.hpp>

#include <vector>

namespace tarvo::net::detail {

// Every configured IPv4 and IPv6 address of an interface that is up, loopback included;
// link-local IPv6 addresses are left out (they need a zone to be dialled).
std::vector<boost::asio::ip::address> interface_addresses();

}  // namespace tarvo::net::detail
