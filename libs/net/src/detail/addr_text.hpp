#pragma once
// A socket address as logs and error texts show it: "1.2.3.4:5" or "[::1]:5".

#include <boost/asio/ip/udp.hpp>
#include <fmt/format.h>

#include <string>

namespace tarvo::net::detail {

inline std::string addr_text(const boost::asio::ip::udp::endpoint& e) {
  if (e.address().is_v6()) return fmt::format("[{}]:{}", e.address().to_string(), e.port());
  return fmt::format("{}:{}", e.address().to_string(), e.port());
}

}  // namespace tarvo::net::detail
