#include "transfer/recv/unfinished_files.hpp"

#include "transfer/recv/dest_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

namespace tarvo::core {
namespace {

struct Split {
  std::string folder;  // "" for the destination itself
  std::string name;
};

Split split_last(const std::string& relative) {
  auto slash = relative.rfind('/');
  if (slash == std::string::npos) return {"", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// Removes the entry `name` of the folder at `folder` beneath the destination: a regular file, or
// with `AT_REMOVEDIR` an empty folder. A link or anything else stays.
void remove_beneath(const DirFd& dest, const Split& at, int flags) {
  auto dir = open_dir_beneath(dest, at.folder, false);
  if (!dir.ok()) return;
  struct stat st;
  if (::fstatat(dir->get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const bool wanted = flags == AT_REMOVEDIR ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
  if (wanted) (void)::unlinkat(dir->get(), at.name.c_str(), flags);
}

}  // namespace

void discard_unfinished_files(const ReceiveContext& ctx) {
  if (!ctx.dest_dir) return;  // nothing was made yet
  const auto& rename = ctx.sidecar.rename;
  std::set<std::string> folders;
  auto add_parents = [&](std::string relative) {
    for (auto slash = relative.rfind('/'); slash != std::string::npos; slash = relative.rfind('/')) {
      relative.resize(slash);
      folders.insert(relative);
    }
  };
  for (std::uint32_t i = 0; i < ctx.manifest.file_count(); ++i) {
    const auto local = local_relative_path(rename, ctx.manifest.file(i).path);
    add_parents(local);
    if (!ctx.sidecar.complete.contains(i)) remove_beneath(ctx.dest_dir, split_last(local), 0);
  }
  for (std::uint32_t i = 0; i < ctx.manifest.dir_count(); ++i) {
    const auto local = local_relative_path(rename, ctx.manifest.dir(i));
    folders.insert(local);
    add_parents(local);
  }
  // The deepest first, so that a folder's emptied subfolders are gone when its turn comes.
  std::vector<std::string> order(folders.begin(), folders.end());
  std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
  });
  for (const auto& folder : order) remove_beneath(ctx.dest_dir, split_last(folder), AT_REMOVEDIR);
  remove_sidecar(ctx);
}

}  // namespace tarvo::core
