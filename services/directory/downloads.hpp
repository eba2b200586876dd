#pragma once
// The static files under "/downloads/": the update feed of development runs and tests.

#include "api.hpp"

#include <filesystem>
#include <string_view>

namespace tarvo::directory {

// GET /downloads/NAME: the regular file NAME directly inside `folder`. Names with a slash, a
// NUL, or that are "", "." or ".." are not found; nothing outside the folder is ever read.
ApiResponse serve_download(const std::filesystem::path& folder, std::string_view name);

}  // namespace tarvo::directory
