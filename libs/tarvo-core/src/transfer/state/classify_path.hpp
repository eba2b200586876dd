#pragma once
// What kind of network path a connection takes, from the paths it reports.

#include "tarvo/core/transfer/state/path_kind.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <span>

namespace tarvo::core {

// relay for a relay server; lan for loopback, private and link-local IP addresses; direct for any
// other IP address (IPv4-mapped IPv6 included); unknown for anything else.
PathKind path_kind_of(const net::TransportAddr& remote);

// The kind of the selected path when there is one; else of the first path whose kind is known.
PathKind classify_path(std::span<const net::PathInfo> paths);

}  // namespace tarvo::core
