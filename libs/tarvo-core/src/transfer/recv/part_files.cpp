#include "transfer/recv/part_files.hpp"

#include <fmt/format.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <functional>
#include <set>

namespace tarvo::core {
namespace {

constexpr std::string_view kPartSuffix = ".part";
// A transfer id as 32 lowercase hexadecimal characters.
constexpr std::size_t kIdHexChars = 32;

bool is_id_hex(std::string_view text) {
  return text.size() == kIdHexChars && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The file index of a part's name of this transfer.
std::optional<std::uint32_t> part_index(std::string_view name, std::string_view id_hex) {
  if (name.size() <= id_hex.size() + 1 + kPartSuffix.size() || !name.starts_with(id_hex) ||
      name[id_hex.size()] != '.' || !name.ends_with(kPartSuffix))
    return std::nullopt;
  const auto digits =
      name.substr(id_hex.size() + 1, name.size() - id_hex.size() - 1 - kPartSuffix.size());
  std::uint32_t index = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Only the name that this index is written under.
  if (digits.size() > 1 && digits.front() == '0') return std::nullopt;
  return index;
}

// Calls `each` with every entry name of the folder.
void for_each_entry(const DirFd& dir, const std::function<void(std::string_view)>& each) {
  // A description of its own: reading the folder moves its position, which a duplicate shares.
  int fd = ::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* listing = ::fdopendir(fd);
  if (!listing) {
    ::close(fd);
    return;
  }
  while (auto* e = ::readdir(listing)) each(e->d_name);
  ::closedir(listing);
}

}  // namespace

std::string part_name(std::string_view id_hex, std::uint32_t index) {
  return fmt::format("{}.{}{}", id_hex, index, kPartSuffix);
}

base::Result<OpenedPart> open_part(const DirFd& partial, std::string_view id_hex,
                                   std::uint32_t index) {
  const auto name = part_name(id_hex, index);
  // Made as any received file is: the folder it waits in keeps it from everyone else meanwhile.
  int fd = ::openat(partial.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0644);
  if (fd >= 0) return OpenedPart{File::adopt(fd), 0, false};
  if (errno != EEXIST) return system_error(errno);
  // Not made again under the name when it went meanwhile; a non-blocking open, should a pipe be
  // there instead.
  fd = ::openat(partial.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return errno == ELOOP ? base::Error("a symbolic link is in the way") : system_error(errno);
  auto file = File::adopt(fd);
  TARVO_TRY(facts, file.facts());
  if (!S_ISREG(facts.mode)) return base::Error("not a regular file");
  return OpenedPart{std::move(file), facts.size, facts.links > 1};
}

std::vector<std::pair<std::uint32_t, std::uint64_t>> resumable_parts(const DirFd& partial,
                                                                     std::string_view id_hex) {
  std::vector<std::pair<std::uint32_t, std::uint64_t>> out;
  for_each_entry(partial, [&](std::string_view name) {
    auto index = part_index(name, id_hex);
    if (!index) return;
    struct stat st;
    if (::fstatat(partial.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (S_ISREG(st.st_mode) && st.st_nlink == 1)
      out.emplace_back(*index, static_cast<std::uint64_t>(st.st_size));
  });
  std::sort(out.begin(), out.end());
  return out;
}

void remove_parts(const DirFd& partial, std::string_view id_hex) {
  std::vector<std::string> names;
  for_each_entry(partial, [&](std::string_view name) {
    if (part_index(name, id_hex)) names.emplace_back(name);
  });
  for (const auto& name : names) {
    struct stat st;
    if (::fstatat(partial.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_nlink == 1) (void)::unlinkat(partial.get(), name.c_str(), 0);
  }
}

std::vector<std::string> transfers_in(const DirFd& partial) {
  std::set<std::string> ids;
  for_each_entry(partial, [&](std::string_view name) {
    const auto id = name.substr(0, std::min(name.size(), kIdHexChars));
    if (!is_id_hex(id) || name.size() == kIdHexChars) return;
    const auto rest = name.substr(kIdHexChars);
    if (rest == ".json" || rest == ".journal" || part_index(name, id)) ids.emplace(id);
  });
  return {ids.begin(), ids.end()};
}

}  // namespace tarvo::core
