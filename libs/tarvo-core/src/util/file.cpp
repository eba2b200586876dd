/*
 * Wraps a descriptor in File, which closes it when destroyed or move-assigned over, and turns each
 * failing system call into an io error carrying errno's text. entry_facts packs a statx result
 * into mode, size, link count and an identity, and facts() asks statx about the descriptor itself
 * with exactly the mask entry_facts reads. Positioned reads and writes retry a call cut short by a
 * signal, and both writes loop until every byte is taken.
 */
#include "util/file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <system_error>

namespace tarvo::core {

base::Error system_error(int err) { return base::Error(std::generic_category().message(err), base::ErrorKind::io); }

EntryFacts entry_facts(const struct statx& st) {
  EntryFacts f;
  f.mode = st.stx_mode;
  f.size = st.stx_size;
  f.links = st.stx_nlink;
  // Major in the high 32 bits, minor in the low ones: major 8, minor 1 gives 0x0000000800000001.
  f.identity.device = (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor;
  f.identity.inode = st.stx_ino;
  // Without a birth time birth_ns stays 0; with one, 2 s and 5 ns give 2,000,000,005.
  if (st.stx_mask & STATX_BTIME)
    f.identity.birth_ns = static_cast<std::uint64_t>(st.stx_btime.tv_sec) * 1'000'000'000u + st.stx_btime.tv_nsec;
  return f;
}

unsigned entry_facts_mask() { return STATX_TYPE | STATX_MODE | STATX_NLINK | STATX_INO | STATX_SIZE | STATX_BTIME; }

base::Result<File> File::open_read(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  return File(fd);
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::uint64_t> File::length() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return system_error(errno);
  return static_cast<std::uint64_t>(st.st_size);
}

base::Result<EntryFacts> File::facts() const {
  struct statx st;
  // The empty path with AT_EMPTY_PATH makes statx describe the open descriptor rather than a name.
  if (::statx(fd_, "", AT_EMPTY_PATH, entry_facts_mask(), &st) != 0) return system_error(errno);
  return entry_facts(st);
}

base::Result<void> File::truncate(std::uint64_t length) {
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return system_error(errno);
  return base::Ok{};
}

base::Result<std::size_t> File::read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const {
  for (;;) {
    // A short read is returned as it is; only EINTR is retried, and 0 means end of file.
    ssize_t n = ::pread(fd_, buffer.data(), buffer.size(), static_cast<off_t>(offset));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) return system_error(errno);
  }
}

base::Result<void> File::write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // pwrite may take fewer bytes: writing 10 with 4 taken retries at offset+4 with the remaining
    // 6.
    ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    offset += static_cast<std::uint64_t>(n);
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return base::Ok{};
}

base::Result<void> File::append_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_error(errno);
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return base::Ok{};
}

base::Result<void> File::sync() {
  if (::fdatasync(fd_) != 0) return system_error(errno);
  return base::Ok{};
}

base::Result<void> File::set_mtime(std::uint64_t seconds) {
  // Checked before the cast, so a value too large for time_t cannot wrap into a negative time.
  if (seconds > static_cast<std::uint64_t>(std::numeric_limits<time_t>::max()))
    return base::Error("time out of range");
  struct timespec times[2];
  times[0].tv_sec = 0;
  // UTIME_OMIT leaves the access time as it is; only the modification time changes.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  if (::futimens(fd_, times) != 0) return system_error(errno);
  return base::Ok{};
}

base::Result<std::uint64_t> File::mtime() const {
  struct stat st;
  if (::fstat(fd_, &st) != 0) return system_error(errno);
  // A modification time before the epoch reads as 0.
  return st.st_mtim.tv_sec < 0 ? 0 : static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

}  // namespace tarvo::core
