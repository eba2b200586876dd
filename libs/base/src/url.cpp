/*
 * Parses URL text into Url's parts and serializes them back, and requires a host for the special
 * schemes. parse_url rejects white space and control characters, then splits off the scheme, the
 * fragment and the query. After "//" it splits the authority into userinfo, host and port. Names
 * are lower-cased and bracketed IPv6 is normalised, and a port equal to the scheme's default is
 * dropped, so serialize yields one form per URL. The other helpers rebuild what a connection
 * needs, and check_plain_host allows unencrypted use only toward a loopback host.
 */
#include "tarvo/base/url.hpp"

#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <cctype>

namespace tarvo::base {

namespace {

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" ||
         scheme == "ftp" || scheme == "file";
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

bool forbidden_host_char(char c) {
  static constexpr std::string_view kForbidden = " #%/:<>?@[\\]^|";
  // Space and every control character count as forbidden too.
  return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f ||
         kForbidden.find(c) != std::string_view::npos;
}

Result<std::optional<std::uint16_t>> parse_port(std::string_view text) {
  if (text.empty()) return std::optional<std::uint16_t>{};
  std::uint32_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Error::msg("invalid port `{}`", text);
    // n is at most 65535 before each step, so n * 10 + 9 fits in 32 bits; "65536" fails on its
    // last digit.
    n = n * 10 + static_cast<std::uint32_t>(c - '0');
    if (n > 65535) return Error::msg("port `{}` out of range", text);
  }
  return std::optional<std::uint16_t>(static_cast<std::uint16_t>(n));
}

Result<std::string> parse_host(std::string_view text) {
  if (text.empty()) return Error("empty host");
  if (text.front() == '[') {
    // "[]" is too short, and a missing closing bracket is refused.
    if (text.size() < 3 || text.back() != ']') return Error::msg("invalid IPv6 host `{}`", text);
    boost::system::error_code ec;
    auto a = boost::asio::ip::make_address_v6(std::string(text.substr(1, text.size() - 2)), ec);
    // A zone such as "%eth0" gives a nonzero scope id and is refused.
    if (ec || a.scope_id() != 0) return Error::msg("invalid IPv6 host `{}`", text);
    // to_string normalises the address, for example "[0:0::1]" to "[::1]".
    return "[" + a.to_string() + "]";
  }
  for (char c : text)
    if (forbidden_host_char(c)) return Error::msg("invalid host `{}`", text);
  return lower(text);
}

bool is_loopback_host(std::string_view host) {
  // Hosts arrive lower-cased from parse_host, and only the exact name "localhost" counts;
  // "a.localhost" does not.
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto a = boost::asio::ip::make_address(std::string(host), ec);
  return !ec && a.is_loopback();
}

}  // namespace

std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

std::uint16_t Url::effective_port() const {
  if (port) return *port;
  // Gives 0 when no port is set and the scheme has no default, as with "file".
  return default_port(scheme).value_or(0);
}

std::string Url::bare_host() const {
  // Brackets are stripped for resolving, SNI and address parsing.
  if (host.size() >= 2 && host.front() == '[') return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::target() const {
  std::string out = path.empty() ? "/" : path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (has_authority) {
    out += "//";
    if (has_userinfo) out += userinfo + "@";
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url> parse_url(std::string_view text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
      return Error::msg("invalid URL `{}`: white space or control character", text);
  auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !std::isalpha(static_cast<unsigned char>(text[0])))
    return Error::msg("invalid URL `{}`: no scheme", text);
  Url url;
  for (char c : text.substr(0, colon))
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.')
      return Error::msg("invalid URL `{}`: bad scheme", text);
  url.scheme = lower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);

  // The fragment is split first, so a '?' inside it stays in the fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    url.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    url.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  const bool special = is_special(url.scheme);
  if (rest.starts_with("//")) {
    url.has_authority = true;
    rest.remove_prefix(2);
    auto end = rest.find('/');
    std::string_view authority = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end);
    // rfind splits at the last '@'; earlier ones stay in the userinfo.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      url.has_userinfo = true;
      url.userinfo = std::string(authority.substr(0, at));
      authority.remove_prefix(at + 1);
    }
    std::string_view host = authority, port;
    auto bracket = authority.rfind(']');
    auto port_colon = authority.rfind(':');
    // A colon counts as the port separator only after any ']': "[::1]:8080" gives host "[::1]" and
    // port "8080", while "[::1]" has no port.
    if (port_colon != std::string_view::npos &&
        (bracket == std::string_view::npos || port_colon > bracket)) {
      host = authority.substr(0, port_colon);
      port = authority.substr(port_colon + 1);
    }
    if (host.empty() && special && url.scheme != "file")
      return Error::msg("invalid URL `{}`: empty host", text);
    if (!host.empty()) {
      auto h = parse_host(host);
      if (!h) return std::move(h).error().context(fmt::format("invalid URL `{}`", text));
      url.host = std::move(*h);
    }
    auto p = parse_port(port);
    if (!p) return std::move(p).error().context(fmt::format("invalid URL `{}`", text));
    url.port = *p;
    if (url.port && url.port == default_port(url.scheme)) url.port.reset();
  } else if (special) {
    // A special scheme without "//", such as "http:foo", is refused.
    return Error::msg("invalid URL `{}`: no host", text);
  }
  url.path = std::string(rest);
  if (special && url.path.empty()) url.path = "/";
  return url;
}

Result<std::string> normalize_url(std::string_view text) {
  TARVO_TRY(url, parse_url(text));
  return url.serialize();
}

std::string host_header(const Url& url) {
  return url.port ? url.host + ":" + std::to_string(*url.port) : url.host;
}

Result<void> check_plain_host(const Url& url) {
  // bare_host lets "[::1]" be checked as the address ::1.
  if (!is_loopback_host(url.bare_host()))
    return Error::msg("refusing plain {} to {}: only loopback addresses may go unencrypted",
                      url.scheme, url.host);
  return Ok{};
}

}  // namespace tarvo::base
