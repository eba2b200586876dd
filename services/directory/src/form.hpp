#pragma once
// application/x-www-form-urlencoded fields and percent-decoded path segments.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::directory {

// nullopt when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space);
// "a=1&b=2"; a field that does not decode is left out.
std::map<std::string, std::string> parse_form(std::string_view text);
// Text for HTML element content and attribute values.
std::string html_escape(std::string_view text);

}  // namespace tarvo::directory
