#pragma once

#include <string>
#include <string_view>

namespace tarvo::core {

// The bytes as UTF-8 text: every invalid sequence becomes U+FFFD.
std::string to_valid_utf8(std::string_view bytes);

}  // namespace tarvo::core
