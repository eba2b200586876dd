/*
 * Maps a transport address to a path kind by its variant and, for IP addresses, by prefix; a
 * connection's kind comes from its selected path, else the first path of known kind.
 */
#include "transfer/state/classify_path.hpp"

#include <algorithm>

namespace tarvo::core {

namespace {

namespace ip = boost::asio::ip;

bool is_lan_v4(const ip::address_v4& a) {
  auto b = a.to_bytes();
  // Ranges: 127/8, 10/8, 172.16/12 (second byte's high nibble), 192.168/16 and 169.254/16.
  return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

bool is_lan_v6(const ip::address_v6& a) {
  auto b = a.to_bytes();
  bool unique_local = (b[0] & 0xfe) == 0xfc;                  // fc00::/7
  bool link_local = b[0] == 0xfe && (b[1] & 0xc0) == 0x80;  // fe80::/10
  return a.is_loopback() || unique_local || link_local;
}

struct KindOf {
  PathKind operator()(const net::RelayUrl&) const { return PathKind::relay; }
  PathKind operator()(const net::IpAddr& e) const {
    auto a = e.address();
    // An IPv4-mapped address goes through the IPv6 rules, none of which match it, so it counts as
    // direct.
    bool lan = a.is_v4() ? is_lan_v4(a.to_v4()) : is_lan_v6(a.to_v6());
    return lan ? PathKind::lan : PathKind::direct;
  }
  PathKind operator()(const net::CustomAddr&) const { return PathKind::unknown; }
};

}  // namespace

PathKind path_kind_of(const net::TransportAddr& remote) { return std::visit(KindOf{}, remote); }

PathKind classify_path(std::span<const net::PathInfo> paths) {
  auto selected = std::find_if(paths.begin(), paths.end(), [](const auto& p) { return p.selected; });
  // A selected path wins even when its kind is unknown.
  if (selected != paths.end()) return path_kind_of(selected->remote);
  for (const auto& p : paths)
    if (auto kind = path_kind_of(p.remote); kind != PathKind::unknown) return kind;
  return PathKind::unknown;
}

}  // namespace tarvo::core
