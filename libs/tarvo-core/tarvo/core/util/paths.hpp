#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace tarvo::core {

// The final component of a chosen path as text ("untitled" when it has none); trailing separators
// and a trailing "." are ignored, and bytes that are not UTF-8 become U+FFFD.
std::string display_name(const std::filesystem::path& path);

// Whether a manifest path is a plain relative path: not empty, not rooted, no NUL, no drive, and
// no empty, "." or ".." component between "/" or "\" separators.
bool is_safe_relative_path(std::string_view text);

// The bytes as UTF-8, every ill-formed sequence replaced by U+FFFD.
std::string to_utf8_lossy(std::string_view bytes);

}  // namespace tarvo::core
