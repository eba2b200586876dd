/*
 * Maps a client address to its source: IPv4 as it is, IPv6 cut to its /56.
 */
#include "client_source.hpp"

namespace tarvo::relay {

namespace ip = boost::asio::ip;

Source source_of(const ip::address& a) {
  if (a.is_v4()) return a;
  const auto v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6);
  auto bytes = v6.to_bytes();
  // Bytes 0 to 6 hold the first 56 bits; zeroing the rest keeps the /56.
  for (std::size_t i = 7; i < bytes.size(); ++i) bytes[i] = 0;
  return ip::address_v6(bytes);
}

}  // namespace tarvo::relay
