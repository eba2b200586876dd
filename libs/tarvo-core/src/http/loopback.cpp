#include "http/loopback.hpp"

#include <string>

namespace tarvo::core {

bool is_loopback_host(std::string_view bare_host) {
  if (bare_host == "localhost") return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(bare_host), ec);
  return !ec && a.is_loopback();
}

}  // namespace tarvo::core
