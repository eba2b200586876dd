#pragma once

#include <string_view>

namespace tarvo::desktop {

// What open_url hands to the system: a text that begins with "http://" or "https://" (scheme in
// lower case, as written), which only a web browser handles; the rest is the browser's to read.
// Anything else could start another handler.
bool is_openable_url(std::string_view url);

}  // namespace tarvo::desktop
