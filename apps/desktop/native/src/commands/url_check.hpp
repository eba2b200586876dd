#pragma once

#include <string_view>

namespace tarvo::desktop {

// What open_url hands to the system: only "http://" and "https://" URLs (scheme in lower case, as
// written) that parse and name a host; anything else could start another handler.
bool is_openable_url(std::string_view url);

}  // namespace tarvo::desktop
