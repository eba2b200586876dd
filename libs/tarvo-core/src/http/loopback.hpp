#pragma once

#include <boost/asio/ip/address.hpp>

#include <string_view>

namespace tarvo::core {

// "localhost" or a loopback address literal: where plain http and ws are allowed.
bool is_loopback_host(std::string_view bare_host);

}  // namespace tarvo::core
