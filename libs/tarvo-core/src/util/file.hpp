#pragma once
// A file descriptor with the few operations both sides of a file stream need, failures as values
// carrying the system's error text.

#include "tarvo/base/error.hpp"

#include <cstdint>
#include <filesystem>
#include <span>
#include <utility>

struct statx;

namespace tarvo::core {

// What tells one file-system entry from every other while it exists, and from one made later in
// its place: device, inode and, where the file system keeps it, the time it was made.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t birth_ns = 0;  // 0 where the file system does not say
  bool operator==(const FileIdentity&) const = default;
};

struct EntryFacts {
  std::uint32_t mode = 0;  // type and permission bits, as st_mode
  std::uint64_t size = 0;
  std::uint64_t links = 0;
  FileIdentity identity;
};
EntryFacts entry_facts(const struct statx& st);
// The statx fields that entry_facts reads.
unsigned entry_facts_mask();

class File {
 public:
  // Read-only.
  static base::Result<File> open_read(const std::filesystem::path& path);

  // Takes over an open descriptor.
  static File adopt(int fd) { return File(fd); }

  File(File&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  ~File();

  base::Result<std::uint64_t> length() const;
  base::Result<EntryFacts> facts() const;
  base::Result<void> truncate(std::uint64_t length);
  // At most buffer.size() bytes at the offset; 0 at the end of the file.
  base::Result<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) const;
  base::Result<void> write_all_at(std::uint64_t offset, std::span<const std::uint8_t> bytes);
  // At the end of a file opened to append.
  base::Result<void> append_all(std::span<const std::uint8_t> bytes);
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
