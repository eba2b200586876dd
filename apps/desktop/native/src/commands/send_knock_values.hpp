#pragma once
// What the knock of a send tells the directory about the chosen paths.

#include <filesystem>
#include <string>

namespace tarvo::desktop {

// The final component of the path (trailing separators and "." ignored); "" for a path that has
// none, such as "/" or one ending in "..".
std::string knock_root_name(const std::filesystem::path& path);

}  // namespace tarvo::desktop
