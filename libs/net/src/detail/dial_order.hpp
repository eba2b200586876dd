#pragma once
// The order in which a dial tries a peer's direct addresses: those on one of this host's own
// networks first (a peer there answers soonest, and an address elsewhere that a local-network
// answer names may lead nowhere), each group in the order given, each address once.

#include "detail/local_addrs.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <vector>

namespace tarvo::net::detail {

std::vector<IpAddr> dial_order(const std::vector<IpAddr>& addrs, const std::vector<InterfaceNetwork>& own);

}  // namespace tarvo::net::detail
