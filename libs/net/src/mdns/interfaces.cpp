/*
 * Lists the interfaces multicast DNS can use by walking getifaddrs. Entries that are up and
 * multicast-capable, with an IPv4 or IPv6 address, are grouped by interface index; link-local IPv6
 * addresses are dropped. Interfaces left without an IPv4 address are skipped. The map orders the
 * result by index, and each address list is sorted and deduplicated, so an unchanged interface
 * compares equal between listings.
 */
#include "mdns/interfaces.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <map>

namespace tarvo::net::mdns {

std::vector<Interface> multicast_interfaces() {
  namespace ip = boost::asio::ip;
  std::map<unsigned, Interface> by_index;
  ifaddrs* list = nullptr;
  // A failed getifaddrs gives an empty list, which makes refresh_now drop every interface.
  if (getifaddrs(&list) != 0) return {};
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || !(i->ifa_flags & IFF_UP) || !(i->ifa_flags & IFF_MULTICAST)) continue;
    // An entry whose name maps to no index is skipped.
    const unsigned index = if_nametoindex(i->ifa_name);
    if (index == 0) continue;
    ip::address a;
    if (i->ifa_addr->sa_family == AF_INET) {
      ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      a = ip::address_v4(b);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      ip::address_v6 v6(b);
      if (v6.is_link_local()) continue;
      a = v6;
    } else {
      continue;
    }
    auto& entry = by_index[index];
    entry.index = index;
    entry.name = i->ifa_name;
    entry.addresses.push_back(a);
  }
  // The list is freed only after the loop, by which point each name has been copied into a
  // std::string.
  freeifaddrs(list);
  std::vector<Interface> out;
  for (auto& [index, entry] : by_index) {
    // The group is joined over IPv4, so an interface needs an IPv4 address.
    if (std::none_of(entry.addresses.begin(), entry.addresses.end(), [](const auto& a) { return a.is_v4(); }))
      continue;
    std::sort(entry.addresses.begin(), entry.addresses.end());
    entry.addresses.erase(std::unique(entry.addresses.begin(), entry.addresses.end()), entry.addresses.end());
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace tarvo::net::mdns
