/*
 * Converts UDP endpoints to and from text. IPv4 is written as address:port, and IPv6 as a
 * bracketed address with an optional decimal scope after '%'. The writer emits the scope as a
 * number, and the reader parses that number back into the address, so the writer's output is in
 * the form the reader accepts.
 */
#include "directory/socket_addr_text.hpp"

#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace tarvo::core {

namespace ip = boost::asio::ip;
using base::Error;
using base::Result;

namespace {

template <typename N>
bool parse_decimal(std::string_view text, N& out) {
  // Empty text and leading zeros are refused, so "05" fails while "0" reads. For the unsigned N
  // used here, from_chars also refuses a sign and any overflow of N, e.g. "70000" for a 16-bit
  // port.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  // The whole text must be consumed, so "5x" fails.
  return ec == std::errc{} && p == text.data() + text.size();
}

}  // namespace

std::string socket_addr_to_string(const ip::udp::endpoint& addr) {
  const auto a = addr.address();
  if (a.is_v4()) return a.to_string() + ":" + std::to_string(addr.port());
  auto v6 = a.to_v6();
  const auto scope = v6.scope_id();
  // Asio would name the interface of a link-local scope; the text form carries the number.
  v6.scope_id(0);
  std::string out = "[" + v6.to_string();
  // A zero scope means none, and no '%' is written.
  if (scope != 0) out += "%" + std::to_string(scope);
  return out + "]:" + std::to_string(addr.port());
}

Result<ip::udp::endpoint> parse_socket_addr(std::string_view text) {
  auto bad = [&] { return Error::msg("invalid socket address `{}`", text); };
  std::string_view host, port_text;
  bool v6 = false;
  if (text.starts_with('[')) {
    // The search is for "]:" and not just ']', so a bracketed host with no port fails.
    auto close = text.find("]:");
    if (close == std::string_view::npos) return bad();
    host = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    // The last colon splits host from port. An unbracketed IPv6 such as "2001:db8::1:5" then
    // yields host "2001:db8::1", which fails as IPv4.
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad();
    host = text.substr(0, colon);
    port_text = text.substr(colon + 1);
  }
  std::uint16_t port = 0;
  if (!parse_decimal(port_text, port)) return bad();
  boost::system::error_code ec;
  if (!v6) {
    auto a = ip::make_address_v4(std::string(host), ec);
    if (ec) return bad();
    return ip::udp::endpoint(a, port);
  }
  std::uint32_t scope = 0;
  if (auto pct = host.find('%'); pct != std::string_view::npos) {
    // The scope is read only as decimal digits, so an interface name after '%' is refused.
    if (!parse_decimal(host.substr(pct + 1), scope)) return bad();
    host = host.substr(0, pct);
  }
  auto a = ip::make_address_v6(std::string(host), ec);
  if (ec) return bad();
  a.scope_id(scope);
  return ip::udp::endpoint(a, port);
}

}  // namespace tarvo::core
