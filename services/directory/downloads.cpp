/*
 * Serves one file, named exactly, from the configured downloads folder, reading it whole into the
 * response body. Every refusal, whether a bad name, a missing file, something that is not a
 * regular file or a failed open, returns the same 404 JSON body.
 */
#include "downloads.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

namespace tarvo::directory {

namespace fs = std::filesystem;

namespace {

ApiResponse not_found() {
  ApiResponse r;
  r.status = 404;
  r.body = R"({"error":"not found"})";
  return r;
}

}  // namespace

ApiResponse serve_download(const fs::path& folder, std::string_view name) {
  // With no '/' the name stays a single component directly under the folder, and "." and ".."
  // cannot step out of it.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return not_found();
  const auto path = folder / fs::path(std::string(name));
  std::error_code ec;
  // symlink_status does not follow links, so a symlink is refused even when it points at a regular
  // file; on error, ec is set and the returned status is not a regular file.
  if (!fs::is_regular_file(fs::symlink_status(path, ec))) return not_found();
  std::ifstream in(path, std::ios::binary);
  if (!in) return not_found();
  ApiResponse r;
  // Only the ".json" suffix decides the type, so the update feed is served as JSON and everything
  // else as raw bytes.
  r.content_type = name.ends_with(".json") ? "application/json" : "application/octet-stream";
  r.body.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

}  // namespace tarvo::directory
