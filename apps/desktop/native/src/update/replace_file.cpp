/*
 * Replaces a file atomically with new bytes. The bytes go into a fresh hidden file in the target's
 * folder, which gets the old file's permission bits, is flushed to disk and is renamed over the
 * target. A descriptor holder and a scoped cleanup remove the temporary on any failure, and the
 * folder is synced last so the rename persists.
 */
#include "tarvo/desktop/update/updater.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

namespace tarvo::update {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

Error errno_error(std::string_view step, const fs::path& path) {
  return Error(fmt::format("{} {}: {}", step, path.string(), std::strerror(errno)), base::ErrorKind::io);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

Result<void> replace_file(const fs::path& target, std::span<const std::uint8_t> bytes) {
  const auto dir = target.parent_path().empty() ? fs::path(".") : target.parent_path();
  mode_t mode = 0755;
  struct stat st {};
  // Keeps the existing permission bits, including the setuid, setgid and sticky bits; a target
  // that does not exist yet gets 0755.
  if (::stat(target.c_str(), &st) == 0) mode = st.st_mode & 07777;

  std::random_device rd;
  // Placed in the target's folder so the rename stays on one file system; O_EXCL below fails
  // rather than reuse a name that already exists.
  const auto temp = dir / fmt::format(".{}.update-{:08x}", target.filename().string(), rd());
  Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno_error("creating", temp);
  // Holds the path by reference, so it relies on temp outliving it, which its earlier declaration
  // ensures.
  struct Cleanup {
    const fs::path& path;
    bool keep = false;
    ~Cleanup() {
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{temp};

  // Loops because write may store fewer bytes than asked for, and retries when a signal interrupts
  // it.
  for (std::size_t done = 0; done < bytes.size();) {
    auto n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_error("writing", temp);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd.get(), mode) != 0) return errno_error("setting the mode of", temp);
  if (::fsync(fd.get()) != 0) return errno_error("flushing", temp);
  // release hands over the descriptor so the result of close can be checked and the destructor
  // does not close it a second time.
  if (::close(fd.release()) != 0) return errno_error("closing", temp);
  if (::rename(temp.c_str(), target.c_str()) != 0) return errno_error("replacing", target);
  // After the rename the temporary name no longer exists, so cleanup must not unlink it.
  cleanup.keep = true;
  // The rename itself reaches the disk with the folder.
  Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
  return base::Ok{};
}

}  // namespace tarvo::update
