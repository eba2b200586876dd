#pragma once
// A file descriptor with the few operations both sides of a file stream need, failures as values
// carrying the system's error text.

#include "tarvo/base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

namespace tarvo::core {

class File {
 public:
  // Read-only.
  static base::Result<File> open_read(const std::filesystem::path& path);
  // Read and write, created when missing, never truncated.
  static base::Result<File> open_read_write(const std::filesystem::path& path);

  // Takes over an open descriptor.
  static File adopt(int fd) { return File(fd); }

  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  ~File();

  base::Result<std::uint64_t> length() const;
  base::Result<void> truncate(std::uint64_t length);
  // At most buffer.size() bytes at the offset; 0 at the end of the file.
  base::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  base::Result<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  base::Result<void> sync();
  // Last-write time in whole seconds since the Unix epoch.
  base::Result<void> set_mtime(std::uint64_t seconds);
  base::Result<std::uint64_t> mtime() const;

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The system's text for an errno value, of the kind io.
base::Error system_error(int err);

}  // namespace tarvo::core
