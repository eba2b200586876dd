#pragma once
// URLs of relays, of the directory service and of updates: parsed into their parts and written
// back in the normalised form (scheme and host in lower case, a default port left out, an empty
// path as "/"). The relay link and the HTTP module both dial through these.

#include "tarvo/base/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::base {

struct Url {
  std::string scheme;    // lower case, without ":"
  std::string userinfo;  // before "@", empty when none
  bool has_userinfo = false;
  std::string host;                   // lower case; an IPv6 address keeps its brackets
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string path;                   // "/" at least for the schemes with a host
  std::optional<std::string> query;     // without "?"
  std::optional<std::string> fragment;  // without "#"
  bool has_authority = false;

  // The port to connect to: the given one, else the scheme's default (0 when it has none).
  std::uint16_t effective_port() const;
  // The host as a resolver takes it: an IPv6 address without its brackets.
  std::string bare_host() const;
  // Path and query, as an HTTP request line names its target.
  std::string target() const;
  std::string serialize() const;
};

// The scheme's default port for http, https, ws, wss and ftp.
std::optional<std::uint16_t> default_port(std::string_view scheme);

Result<Url> parse_url(std::string_view text);

// The URL in its normalised text form, or why it is not a URL.
Result<std::string> normalize_url(std::string_view text);

// The Host header's value: the host as the URL has it, with the port when the URL names one.
std::string host_header(const Url& url);

// A URL dialled without TLS (http, ws) must name "localhost" or a loopback address: nothing
// unencrypted leaves the machine.
Result<void> check_plain_host(const Url& url);

}  // namespace tarvo::base
