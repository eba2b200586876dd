#pragma once
// The HTTP module's URLs are the base library's, the one parser below this module and the relay
// link.

#include "tarvo/base/url.hpp"

namespace tarvo::core {

using base::default_port;
using base::normalize_url;
using base::parse_url;
using base::Url;

}  // namespace tarvo::core
