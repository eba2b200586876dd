#pragma once
// The relay URLs a link can dial: wss://, or ws:// to loopback, without credentials.

#include "tarvo/base/error.hpp"
#include "tarvo/base/url.hpp"

#include <string_view>

namespace tarvo::net::relay {

// The URL's parts; the text itself stays what the link signs for.
base::Result<base::Url> parse_relay_url(std::string_view url);

}  // namespace tarvo::net::relay
