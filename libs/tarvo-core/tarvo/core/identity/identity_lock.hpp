#pragma once
// One process per data folder: a second node with the same identity key could be made to forge
// stateless resets for the first node's connections, so the node holds an exclusive lock on its
// data folder for its whole life.

#include "tarvo/base/error.hpp"

#include <filesystem>

namespace tarvo::core {

// Holds an exclusive flock on the data folder; the lock goes with the object (or the process).
class IdentityLock {
 public:
  IdentityLock(IdentityLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  IdentityLock& operator=(IdentityLock&& o) noexcept;
  IdentityLock(const IdentityLock&) = delete;
  IdentityLock& operator=(const IdentityLock&) = delete;
  ~IdentityLock();

 private:
  friend base::Result<IdentityLock> lock_identity(const std::filesystem::path& data_dir);
  explicit IdentityLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates the folder when it does not exist and locks it; "another Tarvo is running with the data
// folder {}" when another process (or another lock in this one) holds it.
base::Result<IdentityLock> lock_identity(const std::filesystem::path& data_dir);

}  // namespace tarvo::core
