#include "tarvo/net/relay/relay_url.hpp"

#include "tarvo/net/loopback_host.hpp"

namespace tarvo::net::relay {

using base::Error;
using base::Result;

Result<RelayTarget> parse_relay_url(std::string_view url) {
  RelayTarget t;
  std::string_view rest;
  if (url.starts_with("wss://")) {
    t.tls = true;
    rest = url.substr(6);
  } else if (url.starts_with("ws://")) {
    rest = url.substr(5);
  } else {
    return Error::msg("relay URL `{}` is not ws:// or wss://", url);
  }
  rest = rest.substr(0, rest.find('#'));
  const auto slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  t.target = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  if (t.target.front() == '?') t.target.insert(0, "/");
  if (authority.find('@') != std::string_view::npos)
    return Error::msg("relay URL `{}` carries credentials", url);

  std::string_view host = authority, port;
  if (authority.starts_with("[")) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return Error::msg("relay URL `{}`: bad IPv6 host", url);
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty() && after.front() != ':') return Error::msg("relay URL `{}`: bad host", url);
    if (!after.empty()) port = after.substr(1);
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty()) return Error::msg("relay URL `{}` has no host", url);
  t.host = std::string(host);
  t.port = t.tls ? 443 : 80;
  if (!port.empty()) {
    unsigned n = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || (n = n * 10 + static_cast<unsigned>(c - '0')) > 65535)
        return Error::msg("relay URL `{}`: bad port", url);
    }
    t.port = static_cast<std::uint16_t>(n);
  }
  t.host_header = authority.starts_with("[") ? "[" + t.host + "]" : t.host;
  if (t.port != (t.tls ? 443 : 80)) t.host_header += ":" + std::to_string(t.port);
  if (!t.tls && !is_loopback_host(t.host))
    return Error::msg("refusing plain ws to {}: only loopback addresses may go unencrypted",
                      t.host);
  return t;
}

}  // namespace tarvo::net::relay
