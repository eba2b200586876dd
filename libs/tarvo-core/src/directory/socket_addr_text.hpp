#pragma once
// Socket addresses as text: "1.2.3.4:5" and "[2001:db8::1%3]:5" (RFC 5952, scope id in decimal).

#include "tarvo/base/error.hpp"

#include <boost/asio/ip/udp.hpp>

#include <string>
#include <string_view>

namespace tarvo::core {

std::string socket_addr_to_string(const boost::asio::ip::udp::endpoint& addr);
base::Result<boost::asio::ip::udp::endpoint> parse_socket_addr(std::string_view text);

}  // namespace tarvo::core
