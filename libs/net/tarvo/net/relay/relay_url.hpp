#pragma once
// The parts of a relay URL a link needs to connect: ws:// (loopback only) or wss://.

#include "tarvo/base/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tarvo::net::relay {

struct RelayTarget {
  bool tls = false;
  std::string host;  // as the resolver and TLS take it: an IPv6 address without brackets
  std::string host_header;  // host, bracketed when IPv6, with the port when not the default
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
};

base::Result<RelayTarget> parse_relay_url(std::string_view url);

}  // namespace tarvo::net::relay
