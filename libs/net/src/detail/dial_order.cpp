/*
 * Drops repeated addresses, keeping each at its first place, then moves those inside any of this
 * host's networks ahead without reordering either group.
 */
#include "detail/dial_order.hpp"

#include <algorithm>

namespace tarvo::net::detail {

std::vector<IpAddr> dial_order(const std::vector<IpAddr>& addrs, const std::vector<InterfaceNetwork>& own) {
  std::vector<IpAddr> out;
  for (const auto& a : addrs)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  // For example, [B, A, B] with only A on a local network becomes [B, A] after the repeats go,
  // then [A, B].
  std::stable_partition(out.begin(), out.end(), [&](const IpAddr& a) {
    return std::any_of(own.begin(), own.end(), [&](const InterfaceNetwork& n) { return n.contains(a.address()); });
  });
  return out;
}

}  // namespace tarvo::net::detail
