#pragma once
// File-system calls relative to an open folder that never leave it and never follow a symbolic
// link: what a sender names can only land under the folder the user chose, even when someone swaps
// a folder for a link meanwhile. openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the
// kernel has it, else a walk of openat with O_NOFOLLOW | O_DIRECTORY, one component at a time.

#include "tarvo/base/error.hpp"
#include "util/file.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvo::core {

// An open folder.
class DirFd {
 public:
  // Opens a folder the user chose; links on its way are followed, as anywhere the user points.
  static base::Result<DirFd> open(const std::filesystem::path& path);

  DirFd() = default;
  DirFd(DirFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  DirFd& operator=(DirFd&& o) noexcept;
  DirFd(const DirFd&) = delete;
  ~DirFd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  static DirFd adopt(int fd) { return DirFd(fd); }

 private:
  explicit DirFd(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The folder at `relative` under `root` ("" is `root` itself), made with its missing parents
// (mode 0755, or `mode`) when `create` is set.
base::Result<DirFd> open_dir_beneath(const DirFd& root, std::string_view relative, bool create,
                                     mode_t mode = 0755);

// The file at `relative`, for reading and writing, created (0644) when missing, never truncated;
// its folders are made as needed. With its length as opened, and for a file that was there, what
// identifies it and its number of links (more than one: writing it changes a file elsewhere too).
struct FileBeneath {
  File file;
  std::uint64_t length = 0;
  bool made = false;                    // created by this call
  std::optional<FileIdentity> identity;  // of a file that was there
  std::uint64_t links = 1;
};
base::Result<FileBeneath> open_file_beneath(const DirFd& root, std::string_view relative);

// What is at `relative` without following a link at any component; nothing when there is no entry.
base::Result<std::optional<EntryFacts>> stat_beneath(const DirFd& root, std::string_view relative);

// Replaces `name` in `dir` whole: the bytes go to a 0600 temporary sibling, written out whole and
// then renamed over the old file, so a crash leaves either the old or the new content.
base::Result<void> replace_file_in(const DirFd& dir, std::string_view name, std::string_view bytes);

namespace detail {
// The two ways of opening beneath a folder, apart for tests: -1 with errno on failure.
int openat2_beneath(int root, const char* relative, int flags, mode_t mode);
int openat_walk_beneath(int root, std::string_view relative, int flags, mode_t mode);
}  // namespace detail

}  // namespace tarvo::core
