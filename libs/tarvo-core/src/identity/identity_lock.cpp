#include "tarvo/core/identity/identity_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tarvo::core {

IdentityLock& IdentityLock::operator=(IdentityLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

IdentityLock::~IdentityLock() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<IdentityLock> lock_identity(const std::filesystem::path& data_dir) {
  const auto where = [&] { return fmt::format("locking the data folder {}", data_dir.string()); };
  std::error_code ec;
  std::filesystem::create_directories(data_dir, ec);
  if (ec) return base::Error(ec.message()).context(where());
  // The folder itself is locked, so that there is no lock file to leave behind; the descriptor is
  // not inherited by child processes.
  const int fd = ::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Error(std::generic_category().message(errno)).context(where());
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK)
      return base::Error::msg("another Tarvo is running with the data folder {}", data_dir.string());
    return base::Error(std::generic_category().message(err)).context(where());
  }
  return IdentityLock(fd);
}

}  // namespace tarvo::core
