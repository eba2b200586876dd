#include "commands/url_check.hpp"

namespace tarvo::desktop {

bool is_openable_url(std::string_view url) { return url.starts_with("https://") || url.starts_with("http://"); }

}  // namespace tarvo::desktop
