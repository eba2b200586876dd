/*
 * True for the name localhost or a loopback IP literal; any other host name gives false and is
 * never resolved.
 */
#include "tarvo/net/loopback_host.hpp"

#include <boost/asio/ip/address.hpp>

#include <string>

namespace tarvo::net {

bool is_loopback_host(std::string_view host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && a.is_loopback();
}

}  // namespace tarvo::net
