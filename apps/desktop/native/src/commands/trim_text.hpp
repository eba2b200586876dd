#pragma once

#include <string_view>

namespace tarvo::desktop {

// The text without the characters of the Unicode White_Space property at either end. Bytes that
// are not valid UTF-8 count as text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace tarvo::desktop
