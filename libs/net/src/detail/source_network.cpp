#include "detail/source_network.hpp"

#include "detail/relay_addrs.hpp"

namespace tarvo::net::detail {

namespace ip = boost::asio::ip;

ip::address source_network(const ip::address& a) {
  if (RelayAddrs::is_virtual({a, 0})) {
    // A relayed peer's virtual address: the relay it comes through is its network.
    auto bytes = a.to_v6().to_bytes();
    for (std::size_t i = 11; i < bytes.size(); ++i) bytes[i] = 0;
    return ip::address_v6(bytes);
  }
  if (a.is_v4() || a.to_v6().is_v4_mapped()) {
    auto bytes = (a.is_v4() ? a.to_v4() : ip::make_address_v4(ip::v4_mapped, a.to_v6())).to_bytes();
    bytes[3] = 0;
    return ip::address_v4(bytes);
  }
  auto bytes = a.to_v6().to_bytes();
  for (std::size_t i = 6; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes);
}

}  // namespace tarvo::net::detail
