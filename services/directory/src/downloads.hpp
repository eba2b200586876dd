#pragma once
// The static files under "/downloads/": the update feed of development runs and tests, and the
// packages it names. A file is opened here and sent from disk in pieces, never read whole.

#include "api.hpp"

#include <boost/beast/core/file.hpp>

#include <filesystem>
#include <string_view>

namespace tarvo::directory {

struct DownloadFile {
  boost::beast::file file;
};

// GET /downloads/NAME: the regular file NAME directly inside `folder`. Names with a slash, a
// NUL, or that are "", "." or ".." are not found, and so is a link; nothing outside the folder is
// ever read.
ApiResponse serve_download(const std::filesystem::path& folder, std::string_view name);

}  // namespace tarvo::directory
