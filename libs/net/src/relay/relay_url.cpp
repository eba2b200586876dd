#include "tarvo/net/relay/relay_url.hpp"

namespace tarvo::net::relay {

using base::Error;
using base::Result;

Result<base::Url> parse_relay_url(std::string_view text) {
  // As written: the text travels in records and settings, and a link signs for it.
  if (!text.starts_with("wss://") && !text.starts_with("ws://"))
    return Error::msg("relay URL `{}` is not ws:// or wss://", text);
  TARVO_TRY(url, base::parse_url(text));
  if (url.has_userinfo) return Error::msg("relay URL `{}` carries credentials", text);
  if (url.scheme == "ws") TARVO_CHECK(base::check_plain_host(url));
  return url;
}

}  // namespace tarvo::net::relay
