#pragma once

#include <string>
#include <string_view>

namespace tarvo::core {

// One path segment, percent-encoded (RFC 3986): every byte but letters, digits and "-._~" as
// "%XX". "." and ".." are encoded too, so that no value can step out of its place in the path.
std::string encode_path_segment(std::string_view value);

}  // namespace tarvo::core
