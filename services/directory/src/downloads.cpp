#include "downloads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos)
    return not_found();
  const auto path = folder / fs::path(std::string(name));
  // Opened without following a link and without waiting (a FIFO would block the open), and checked
  // on the open file: what is sent is what was checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return not_found();
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_found();
  }
  ApiResponse r;
  r.content_type = name.ends_with(".json") ? "application/json" : "application/octet-stream";
  r.file = std::make_shared<DownloadFile>();
  r.file->file.native_handle(fd);
  return r;
}

}  // namespace tarvo::directory
