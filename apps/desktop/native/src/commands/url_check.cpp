#include "commands/url_check.hpp"

#include "directory/url.hpp"

namespace tarvo::desktop {

bool is_openable_url(std::string_view url) {
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  auto parsed = core::parse_url(url);
  return parsed.ok() && parsed->has_authority && !parsed->host.empty();
}

}  // namespace tarvo::desktop
