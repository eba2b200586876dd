#pragma once
// What the knock of a send tells the directory about the chosen paths.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace tarvo::desktop {

// The final component of the path (trailing separators and "." ignored); "" for a path that has
// none, such as "/" or one ending in "..".
std::string knock_root_name(const std::filesystem::path& path);

// `start` plus the size the file system reports for each path, following links; a path whose
// metadata cannot be read adds nothing. Folders are not walked.
std::uint64_t sum_file_sizes(const std::vector<std::filesystem::path>& paths, std::uint64_t start);

}  // namespace tarvo::desktop
