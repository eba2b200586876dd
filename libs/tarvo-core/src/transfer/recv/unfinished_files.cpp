#include "transfer/recv/unfinished_files.hpp"

#include "transfer/recv/dest_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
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

// Whether what stands at the item's name is what the transfer made there.
bool still_made(const DirFd& dest, const UnfinishedFiles::Item& item) {
  auto facts = stat_beneath(dest, item.local);
  if (!facts.ok() || !*facts || (*facts)->identity != item.made) return false;
  return item.folder ? S_ISDIR((*facts)->mode) : S_ISREG((*facts)->mode);
}

void add_parents(std::string relative, const std::string& root, std::set<std::string>& folders) {
  for (auto slash = relative.rfind('/'); slash != std::string::npos; slash = relative.rfind('/')) {
    relative.resize(slash);
    if (relative == root) return;
    folders.insert(relative);
  }
}

}  // namespace

UnfinishedFiles unfinished_files(const ReceiveContext& ctx) {
  UnfinishedFiles out;
  if (!ctx.dest_dir) return out;  // nothing was made yet
  out.dest_dir = DirFd::adopt(::fcntl(ctx.dest_dir.get(), F_DUPFD_CLOEXEC, 0));
  out.sidecar_name = ctx.sidecar_path.filename().string();
  const auto& rename = ctx.sidecar.rename;
  std::map<std::string_view, std::size_t> by_name;
  std::vector<std::set<std::string>> folders;
  // The item of a manifest path, when the transfer made it.
  auto item_of = [&](std::string_view path, bool folder) -> UnfinishedFiles::Item* {
    const auto name = top_level_name(path);
    if (auto it = by_name.find(name); it != by_name.end()) return &out.items[it->second];
    auto made = ctx.sidecar.made.find(std::string(name));
    if (made == ctx.sidecar.made.end()) return nullptr;
    by_name.emplace(made->first, out.items.size());
    folders.emplace_back();
    out.items.push_back({local_relative_path(rename, name), made->second, folder || name.size() < path.size(), {}, {}});
    return &out.items.back();
  };
  for (std::uint32_t i = 0; i < ctx.manifest.file_count(); ++i) {
    const auto path = ctx.manifest.file(i).path;
    const bool complete = ctx.sidecar.complete.contains(i);
    // A verified top-level file stays whole: nothing of it is taken away.
    if (complete && path.find('/') == std::string_view::npos) continue;
    auto* item = item_of(path, false);
    if (!item) continue;
    auto local = local_relative_path(rename, path);
    if (item->folder) add_parents(local, item->local, folders[static_cast<std::size_t>(item - out.items.data())]);
    if (!complete) item->files.push_back(std::move(local));
  }
  for (std::uint32_t i = 0; i < ctx.manifest.dir_count(); ++i) {
    const auto path = ctx.manifest.dir(i);
    auto* item = item_of(path, true);
    if (!item || !item->folder) continue;
    auto local = local_relative_path(rename, path);
    auto& into = folders[static_cast<std::size_t>(item - out.items.data())];
    add_parents(local, item->local, into);
    if (local != item->local) into.insert(std::move(local));
  }
  for (std::size_t i = 0; i < out.items.size(); ++i) {
    auto& order = out.items[i].folders;
    order.assign(folders[i].begin(), folders[i].end());
    // The deepest first, so that a folder's emptied subfolders are gone when its turn comes.
    std::stable_sort(order.begin(), order.end(), [](const std::string& a, const std::string& b) {
      return std::count(a.begin(), a.end(), '/') > std::count(b.begin(), b.end(), '/');
    });
  }
  return out;
}

void discard(const UnfinishedFiles& unfinished) {
  if (!unfinished.dest_dir) return;
  for (const auto& item : unfinished.items) {
    if (!still_made(unfinished.dest_dir, item)) continue;
    for (const auto& file : item.files) remove_beneath(unfinished.dest_dir, split_last(file), 0);
    for (const auto& folder : item.folders) remove_beneath(unfinished.dest_dir, split_last(folder), AT_REMOVEDIR);
    if (item.folder) remove_beneath(unfinished.dest_dir, split_last(item.local), AT_REMOVEDIR);
  }
  remove_sidecar(unfinished.dest_dir, unfinished.sidecar_name);
}

}  // namespace tarvo::core
