/*
 * Walks the `getifaddrs` list, skipping interfaces that are down and link-local IPv6 addresses.
 * `interface_addresses` returns the addresses sorted and deduplicated. `interface_networks` pairs
 * each with a prefix length counted from its netmask.
 */
#include "detail/local_addrs.hpp"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

namespace tarvo::net::detail {

namespace ip = boost::asio::ip;

namespace {

// Families other than IPv4 and IPv6, and entries with no address, give nothing and are skipped.
std::optional<ip::address> address_of(const sockaddr* sa) {
  if (!sa) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    ip::address_v4::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return ip::address_v4(b);
  }
  if (sa->sa_family == AF_INET6) {
    ip::address_v6::bytes_type b;
    std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return ip::address_v6(b);
  }
  return std::nullopt;
}

template <typename Bytes>
unsigned ones(const Bytes& mask) {
  unsigned n = 0;
  for (auto b : mask) n += static_cast<unsigned>(std::popcount(static_cast<unsigned char>(b)));
  return n;
}

// Calls `f` with each usable interface address and its netmask (when known).
template <typename F>
void for_each_interface_addr(F f) {
  ifaddrs* list = nullptr;
  // If the list cannot be read, `f` is never called and the result is empty.
  if (getifaddrs(&list) != 0) return;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!(i->ifa_flags & IFF_UP)) continue;
    auto a = address_of(i->ifa_addr);
    if (!a || (a->is_v6() && a->to_v6().is_link_local())) continue;
    f(*a, address_of(i->ifa_netmask));
  }
  freeifaddrs(list);
}

}  // namespace

std::vector<ip::address> interface_addresses() {
  std::vector<ip::address> out;
  for_each_interface_addr([&](const ip::address& a, const auto&) { out.push_back(a); });
  // Sorting then `unique` drops an address reported by more than one entry.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

bool InterfaceNetwork::contains(const ip::address& a) const {
  if (a.is_v4() != addr.is_v4()) return false;
  const auto match = [&](const auto& x, const auto& y) {
    // Example: prefix 20 compares 2 whole bytes, then the third under mask 0xf0.
    const unsigned full = prefix / 8, rest = prefix % 8;
    if (full > x.size() || !std::equal(x.begin(), x.begin() + full, y.begin())) return false;
    if (rest == 0 || full >= x.size()) return true;
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (x[full] & mask) == (y[full] & mask);
  };
  return a.is_v4() ? match(a.to_v4().to_bytes(), addr.to_v4().to_bytes())
                   : match(a.to_v6().to_bytes(), addr.to_v6().to_bytes());
}

std::vector<InterfaceNetwork> interface_networks() {
  std::vector<InterfaceNetwork> out;
  for_each_interface_addr([&](const ip::address& a, const std::optional<ip::address>& mask) {
    // Without a mask of the same family, the prefix covers the whole address, so the network holds
    // that address alone.
    unsigned prefix = a.is_v4() ? 32 : 128;
    if (mask && mask->is_v4() == a.is_v4())
      prefix = mask->is_v4() ? ones(mask->to_v4().to_bytes()) : ones(mask->to_v6().to_bytes());
    out.push_back({a, prefix});
  });
  return out;
}

}  // namespace tarvo::net::detail
