#include "util/file_beneath.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>

namespace tarvo::core {
namespace {

// ELOOP from O_NOFOLLOW or RESOLVE_NO_SYMLINKS, EXDEV from RESOLVE_BENEATH.
base::Error beneath_error(int err) {
  if (err == ELOOP || err == EXDEV) return base::Error("a symbolic link is in the way");
  return system_error(err);
}

// Keeps errno across the close of a descriptor that is given up.
void close_keeping_errno(int fd) {
  int err = errno;
  ::close(fd);
  errno = err;
}

bool plain_component(std::string_view c) { return !c.empty() && c != "." && c != ".."; }

// The first "/"-separated component of `rest`, which then holds what follows it.
std::string take_component(std::string_view& rest) {
  auto slash = rest.find('/');
  std::string part(rest.substr(0, slash));
  rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
  return part;
}

// Opens `relative` under `root` by whichever way the kernel offers.
int open_beneath(int root, std::string_view relative, int flags, mode_t mode) {
  static std::atomic<bool> has_openat2{true};
  if (has_openat2.load(std::memory_order_relaxed)) {
    int fd = detail::openat2_beneath(root, std::string(relative).c_str(), flags, mode);
    if (fd >= 0 || errno != ENOSYS) return fd;
    has_openat2.store(false, std::memory_order_relaxed);
  }
  return detail::openat_walk_beneath(root, relative, flags, mode);
}

// The folder at `relative`, making each missing one; every component is opened without
// following a link.
int make_dirs_walk(int root, std::string_view relative, mode_t mode) {
  int cur = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return -1;
  while (!relative.empty()) {
    auto part = take_component(relative);
    if (!plain_component(part)) {
      ::close(cur);
      errno = EINVAL;
      return -1;
    }
    if (::mkdirat(cur, part.c_str(), mode) != 0 && errno != EEXIST) {
      close_keeping_errno(cur);
      return -1;
    }
    int next = ::openat(cur, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    close_keeping_errno(cur);
    if (next < 0) return -1;
    cur = next;
  }
  return cur;
}

int open_dir_fd(int root, std::string_view relative, bool create, mode_t mode) {
  if (relative.empty()) return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  int fd = open_beneath(root, relative, O_RDONLY | O_DIRECTORY, 0);
  if (fd >= 0 || !create || errno != ENOENT) return fd;
  return make_dirs_walk(root, relative, mode);
}

// `relative` split into its folder and its last component.
std::pair<std::string_view, std::string_view> split_last(std::string_view relative) {
  auto slash = relative.rfind('/');
  if (slash == std::string_view::npos) return {{}, relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

}  // namespace

namespace detail {

int openat2_beneath(int root, const char* relative, int flags, mode_t mode) {
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (;;) {
    long fd = ::syscall(SYS_openat2, root, relative, &how, sizeof how);
    if (fd >= 0 || errno != EINTR) return static_cast<int>(fd);
  }
}

int openat_walk_beneath(int root, std::string_view relative, int flags, mode_t mode) {
  auto [folder, name] = split_last(relative);
  int dir = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  if (dir < 0) return -1;
  while (!folder.empty()) {
    auto part = take_component(folder);
    int next = -1;
    if (plain_component(part))
      next = ::openat(dir, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    else
      errno = EXDEV;
    close_keeping_errno(dir);
    if (next < 0) return -1;
    dir = next;
  }
  if (!plain_component(name)) {
    ::close(dir);
    errno = EXDEV;
    return -1;
  }
  int fd = ::openat(dir, std::string(name).c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
  close_keeping_errno(dir);
  return fd;
}

}  // namespace detail

base::Result<DirFd> DirFd::open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  return DirFd(fd);
}

DirFd& DirFd::operator=(DirFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

DirFd::~DirFd() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<DirFd> open_dir_beneath(const DirFd& root, std::string_view relative, bool create,
                                     mode_t mode) {
  int fd = open_dir_fd(root.get(), relative, create, mode);
  if (fd < 0) return beneath_error(errno);
  return DirFd::adopt(fd);
}

base::Result<FileBeneath> open_file_beneath(const DirFd& root, std::string_view relative) {
  auto [folder, name] = split_last(relative);
  if (!plain_component(name)) return beneath_error(EXDEV);
  // Straight to the file while its folder is there: one call where the folder's open, the file's
  // and the folder's close were three, for every small file received. A file made here is known
  // to be new, regular and empty without a look: most received files are new.
  int fd = open_beneath(root.get(), relative, O_RDWR | O_CREAT | O_EXCL, 0644);
  if (fd < 0 && errno == ENOENT) {
    TARVO_TRY(dir, open_dir_beneath(root, folder, true));
    fd = ::openat(dir.get(), std::string(name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  }
  const bool made = fd >= 0;
  // Opened without O_CREAT: a file that went meanwhile is not made again under the name.
  if (fd < 0 && errno == EEXIST) fd = open_beneath(root.get(), relative, O_RDWR, 0);
  if (fd < 0) return beneath_error(errno);
  if (made) return FileBeneath{File::adopt(fd), 0, true, std::nullopt, 1};
  auto file = File::adopt(fd);
  TARVO_TRY(facts, file.facts());
  if (!S_ISREG(facts.mode)) return base::Error("not a regular file");
  return FileBeneath{std::move(file), facts.size, false, facts.identity, facts.links};
}

base::Result<std::optional<EntryFacts>> stat_beneath(const DirFd& root, std::string_view relative) {
  auto [folder, name] = split_last(relative);
  int dir = open_dir_fd(root.get(), folder, false, 0);
  if (dir < 0) {
    if (errno == ENOENT) return std::optional<EntryFacts>{};
    return beneath_error(errno);
  }
  DirFd owned = DirFd::adopt(dir);
  struct statx st;
  if (::statx(dir, std::string(name).c_str(), AT_SYMLINK_NOFOLLOW, entry_facts_mask(), &st) != 0) {
    if (errno == ENOENT) return std::optional<EntryFacts>{};
    return system_error(errno);
  }
  return std::optional<EntryFacts>(entry_facts(st));
}

base::Result<void> replace_file_in(const DirFd& dir, std::string_view name, std::string_view bytes) {
  const std::string target(name), temporary = target + ".tmp";
  int fd = ::openat(dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return beneath_error(errno);
  auto file = File::adopt(fd);
  // Written whole before the rename; not synced to the disk: the record is rewritten after every
  // verified file, a sync cost milliseconds each (minutes over 10,000 small files), and ext4
  // flushes a file renamed over another before the rename anyway.
  TARVO_CHECK(file.write_all_at(0, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  if (::renameat(dir.get(), temporary.c_str(), dir.get(), target.c_str()) != 0) return system_error(errno);
  return base::Ok{};
}

}  // namespace tarvo::core
