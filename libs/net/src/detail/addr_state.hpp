#pragma once
// The own address shared by the endpoint and its watchers, and a connection's paths shared with
// theirs.

#include "detail/watched.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <vector>

namespace tarvo::net::detail {

struct AddrState : Watched<PeerAddr> {};
struct PathState : Watched<std::vector<PathInfo>> {};

}  // namespace tarvo::net::detail
