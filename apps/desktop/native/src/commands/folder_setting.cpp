#include "commands/folder_setting.hpp"

#include "tarvo/desktop/engine/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace tarvo::desktop {

namespace {

// Whether a file can be made in the folder, found by making one: permission bits alone miss a
// read-only mount, an immutable folder and the rights of whoever runs the program. The file has
// no name (or loses it at once), so nothing is left behind. 0, or the system's error number.
int file_creation_error(const std::string& folder) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    // No unnamed files on this file system: a named one, removed at once.
    std::string probe = folder + "/.tarvo-write-check-XXXXXX";
    fd = ::mkostemp(probe.data(), O_CLOEXEC);
    if (fd >= 0) ::unlink(probe.c_str());
  }
  if (fd < 0) return errno;
  ::close(fd);
  return 0;
}

base::Result<void> takes_files(const std::string& folder) {
  if (int err = file_creation_error(folder))
    return base::Error::msg("the folder \"{}\" cannot take files: {}", folder, std::strerror(err));
  return base::Ok{};
}

}  // namespace

base::Result<std::optional<std::string>> folder_setting(std::optional<std::string> path) {
  if (!path || path->empty()) return std::optional<std::string>{};
  if (!is_receive_folder(*path))
    return base::Error::msg("the folder must be an absolute path: \"{}\"", *path);
  // A folder that does not exist yet is made when files first arrive.
  struct stat st {};
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return base::Error::msg("the folder \"{}\" cannot take files: {}", *path, std::strerror(errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::Error::msg("\"{}\" is not a folder", *path);
  TARVO_CHECK(takes_files(*path));
  return path;
}

std::optional<std::string> receive_folder_problem(const std::filesystem::path& folder) {
  for (auto at = folder;; at = at.parent_path()) {
    struct stat st {};
    if (::stat(at.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return std::strerror(ENOTDIR);
      if (int err = file_creation_error(at.string())) return std::strerror(err);
      return std::nullopt;
    }
    if (errno != ENOENT || !at.has_relative_path()) return std::strerror(errno);
  }
}

}  // namespace tarvo::desktop
