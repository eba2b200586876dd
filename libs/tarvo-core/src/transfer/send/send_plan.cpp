/*
 * Turns the chosen paths into a SendPlan. Each chosen item is canonicalised and checked for a
 * unique display name. It is then either added as one file or walked depth first. Each file goes
 * into the manifest and its source path into sources at the same index, and each folder goes into
 * manifest.dirs. A folder is listed whole and closed before the walk descends into it. A failing
 * open, readdir or fstatat stops the build with the path in the message.
 */
#include "transfer/send/send_plan.hpp"

#include "tarvo/core/util/paths.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>

namespace tarvo::core {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

std::string system_error_text(int err) { return std::generic_category().message(err); }

Error walk_error(const fs::path& path, int err) {
  return Error::msg("IO error for operation on {}: {}", to_utf8_lossy(path.native()),
                    system_error_text(err));
}

// Whole seconds since 1970; none for a time before it.
std::optional<std::uint64_t> mtime_of(const struct stat& st) {
  // A negative tv_sec is a time before 1970; cast to unsigned it would become a huge time.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec);
}

void add_file(SendPlan& plan, std::string relative, const struct stat& st, fs::path source) {
  auto size = static_cast<std::uint64_t>(st.st_size);
  // manifest.files and sources grow together, so index i names the same file in both; total_bytes
  // is the sum of every size added.
  plan.manifest.files.push_back(FileEntry{std::move(relative), size, mtime_of(st)});
  plan.manifest.total_bytes += size;
  plan.sources.push_back(std::move(source));
}

struct ListedEntry {
  std::string name;
  struct stat st;
};

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entries of one directory in the order the system lists them, each with the metadata of the
// entry itself (links not followed). The directory is closed before the caller descends, so a deep
// tree holds no descriptors open.
Result<std::vector<ListedEntry>> list_directory(const fs::path& dir) {
  // O_NOFOLLOW refuses a directory that is itself a link, and fd is kept so that fstatat looks at
  // entries relative to the directory actually opened.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return walk_error(dir, errno);
  // Once fdopendir succeeds the stream owns fd and closedir closes it; only on failure is fd
  // closed by hand.
  std::unique_ptr<DIR, DirCloser> stream(::fdopendir(fd));
  if (!stream) {
    int err = errno;
    ::close(fd);
    return walk_error(dir, err);
  }
  std::vector<ListedEntry> out;
  for (;;) {
    // readdir returns null both at the end and on error; clearing errno first is what tells the
    // two apart.
    errno = 0;
    const dirent* e = ::readdir(stream.get());
    if (!e) {
      if (errno != 0) return walk_error(dir, errno);
      return out;
    }
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ListedEntry entry{std::string(name), {}};
    // AT_SYMLINK_NOFOLLOW stats a link itself, so walk_directory sees it as a link and skips it.
    if (::fstatat(fd, e->d_name, &entry.st, AT_SYMLINK_NOFOLLOW) != 0)
      return walk_error(dir / entry.name, errno);
    out.push_back(std::move(entry));
  }
}

// Depth first, each directory before its contents, in listing order; links are skipped and never
// entered.
Result<void> walk_directory(const fs::path& dir, const std::string& relative, SendPlan& plan) {
  // Recorded before listing, so an empty folder still appears and every parent precedes its
  // children.
  plan.manifest.dirs.push_back(relative);
  TARVO_TRY(entries, list_directory(dir));
  for (const auto& entry : entries) {
    if (S_ISLNK(entry.st.st_mode)) continue;
    // Example: folder "photos" holding "a.jpg" gives "photos/a.jpg"; the name is converted to
    // UTF-8 lossily.
    auto child_relative = relative + "/" + to_utf8_lossy(entry.name);
    auto child = dir / entry.name;
    if (S_ISDIR(entry.st.st_mode)) {
      TARVO_CHECK(walk_directory(child, child_relative, plan));
    } else {
      add_file(plan, std::move(child_relative), entry.st, std::move(child));
    }
  }
  return base::Ok{};
}

Result<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return Error(ec.message());
  return canonical;
}

Result<void> add_chosen(const fs::path& chosen, std::set<std::string>& names, SendPlan& plan) {
  auto canonical = canonical_path(chosen);
  if (!canonical)
    return std::move(canonical)
        .error()
        .context(fmt::format("{} not found", to_utf8_lossy(chosen.native())));
  auto name = display_name(*canonical);
  // The name is checked before the item is stat'ed or walked, so a clash fails before the second
  // item adds anything.
  if (!names.insert(name).second)
    return Error::msg("more than one chosen item is named {}", name);

  // Links followed: a chosen link stands for its target.
  struct stat st {};
  if (::stat(canonical->c_str(), &st) != 0) return Error(system_error_text(errno));
  if (S_ISDIR(st.st_mode)) return walk_directory(*canonical, name, plan);
  add_file(plan, std::move(name), st, std::move(*canonical));
  return base::Ok{};
}

}  // namespace

Result<SendPlan> build_send_plan(std::span<const fs::path> paths) {
  if (paths.empty()) return Error("nothing to send");
  SendPlan plan;
  std::set<std::string> names;
  for (const auto& chosen : paths) TARVO_CHECK(add_chosen(chosen, names, plan));

  // One item gives its own name, e.g. "photos"; three items give "3 items".
  if (paths.size() == 1) {
    TARVO_TRY(canonical, canonical_path(paths.front()));
    plan.manifest.root_name = display_name(canonical);
  } else {
    plan.manifest.root_name = fmt::format("{} items", paths.size());
  }
  return plan;
}

}  // namespace tarvo::core
