/*
 * Builds the own candidate list from interface addresses and relay-observed addresses, pairing
 * each with its family's bound port, sorting them and dropping duplicates.
 */
#include "direct/own_addrs.hpp"

#include <algorithm>

namespace tarvo::net::direct {
namespace {

namespace ip = boost::asio::ip;

// An IPv4 address a dual-stack listener saw in its IPv6 form is an IPv4 address.
ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

}  // namespace

std::vector<IpAddr> own_ip_addrs(std::span<const ip::address> interfaces, std::uint16_t port_v4,
                                 std::uint16_t port_v6, std::span<const ip::address> relay_seen) {
  std::vector<IpAddr> out;
  auto add = [&](const ip::address& a) {
    const std::uint16_t port = a.is_v6() ? port_v6 : port_v4;
    // Skips a family with no bound port, and any unspecified address.
    if (port != 0 && !a.is_unspecified()) out.emplace_back(a, port);
  };
  for (const auto& a : interfaces) add(plain(a));
  for (const auto& seen : relay_seen) {
    const ip::address a = plain(seen);
    // A relay-seen address that is already on an interface adds nothing new.
    const bool on_interface =
        std::any_of(interfaces.begin(), interfaces.end(), [&](const ip::address& i) { return plain(i) == a; });
    if (!on_interface) add(a);
  }
  // Sorting puts equal entries next to each other, so unique removes them, for example the same
  // address listed twice.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

}  // namespace tarvo::net::direct
