#include "transfer/recv/placement.hpp"

#include "transfer/recv/dest_paths.hpp"
#include "transfer/recv/part_files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>

namespace tarvo::core {
namespace {

// So many free names are tried for one file or folder, each taken by someone else just before.
constexpr int kNameTries = 16;

struct PathParts {
  std::string_view top;
  std::string_view middle;  // the folders between the top-level one and the file, if any
  std::string_view last;
  bool in_folder = false;
};

PathParts split_path(std::string_view path) {
  const auto first = path.find('/');
  if (first == std::string_view::npos) return {path, {}, path, false};
  const auto last = path.rfind('/');
  const auto middle = first == last ? std::string_view{} : path.substr(first + 1, last - first - 1);
  return {path.substr(0, first), middle, path.substr(last + 1), true};
}

base::Error in_the_way(int err) {
  if (err == ELOOP) return base::Error("a symbolic link is in the way");
  return system_error(err);
}

bool entry_at(const DirFd& dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// The local names of the transfer's top-level items, which another item's new name must not take.
std::set<std::string> top_level_locals(const ReceiveContext& ctx, const Sidecar& record) {
  std::set<std::string> out;
  for (const auto& item : top_level_items(ctx.manifest))
    out.insert(local_relative_path(record.rename, item.name));
  return out;
}

// Folders made on the way to a file, taken away again when the file does not get there.
struct MadeOnTheWay {
  explicit MadeOnTheWay(const DirFd& d) : dest(d) {}
  ~MadeOnTheWay() {
    if (keep) return;
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      (void)::unlinkat(dest.get(), it->c_str(), AT_REMOVEDIR);
  }
  const DirFd& dest;
  std::vector<std::string> made;
  bool keep = false;
};

// The folder `top`/`middle` beneath the destination, each missing folder below `top` made on the
// way; no link is followed.
base::Result<DirFd> open_on_the_way(const DirFd& dest, const std::string& top,
                                    std::string_view middle, MadeOnTheWay* made) {
  // Mostly the folder is there already (the files of one folder arrive together): one call.
  if (!middle.empty()) {
    auto there = open_dir_beneath(dest, fmt::format("{}/{}", top, middle), false);
    if (there.ok()) return there;
  }
  TARVO_TRY(folder, open_dir_beneath(dest, top, false));
  std::string relative = top;
  while (!middle.empty()) {
    const auto slash = middle.find('/');
    const std::string part(middle.substr(0, slash));
    middle = slash == std::string_view::npos ? std::string_view{} : middle.substr(slash + 1);
    relative += '/';
    relative += part;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    int next = ::openat(folder.get(), part.c_str(), kFlags);
    if (next < 0 && errno == ENOENT) {
      if (::mkdirat(folder.get(), part.c_str(), 0755) == 0) {
        if (made) made->made.push_back(relative);
      } else if (errno != EEXIST) {
        return system_error(errno);
      }
      next = ::openat(folder.get(), part.c_str(), kFlags);
    }
    if (next < 0) return in_the_way(errno);
    folder = DirFd::adopt(next);
  }
  return folder;
}

// Moves `from` to `to` unless `to` is taken: 0 when moved, EEXIST when taken, else the system's
// error. Where the file system cannot rename without replacing, a new link and the old name's
// removal do the same; where it has no links either (FAT), the name is looked at just before.
int move_unless_taken(const DirFd& from_dir, const std::string& from, const DirFd& to_dir,
                      const std::string& to) {
  if (::renameat2(from_dir.get(), from.c_str(), to_dir.get(), to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(from_dir.get(), from.c_str(), to_dir.get(), to.c_str(), 0) == 0) {
    (void)::unlinkat(from_dir.get(), from.c_str(), 0);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EMLINK) return errno;
  if (entry_at(to_dir, to)) return EEXIST;
  return ::renameat(from_dir.get(), from.c_str(), to_dir.get(), to.c_str()) == 0 ? 0 : errno;
}

// Whether `name` in `dir` is a regular file holding exactly the bytes of the digest.
bool same_file_there(const DirFd& dir, const std::string& name, std::uint64_t size,
                     const Digest& digest) {
  struct stat st;
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != size)
    return false;
  int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  auto file = File::adopt(fd);
  auto facts = file.facts();
  if (!facts.ok() || !S_ISREG(facts->mode) || facts->size != size) return false;
  Blake3Hasher hasher;
  std::vector<std::uint8_t> buffer(
      static_cast<std::size_t>(std::min<std::uint64_t>(size, 1u << 20)));
  for (std::uint64_t at = 0; at < size;) {
    auto n = file.read_at(at, buffer);
    if (!n.ok() || *n == 0) return false;
    hasher.update(std::span(buffer).first(*n));
    at += *n;
  }
  return hasher.finalize() == digest;
}

bool is_made_folder(const DirFd& dest, const std::string& local, const FileIdentity& made) {
  auto facts = stat_beneath(dest, local);
  return facts.ok() && *facts && S_ISDIR((*facts)->mode) && (*facts)->identity == made;
}

}  // namespace

std::string final_local_path(const Sidecar& record, std::uint32_t index, std::string_view path) {
  auto local = local_relative_path(record.rename, path);
  auto placed = record.placed.find(index);
  if (placed == record.placed.end()) return local;
  const auto slash = local.rfind('/');
  return slash == std::string::npos ? placed->second : local.substr(0, slash + 1) + placed->second;
}

base::Result<std::string> claim_top_folder(const ReceiveContext& ctx,
                                           ReceiveRecord::Changes& changes, std::string_view name,
                                           bool record) {
  std::string local = local_relative_path(changes.record().rename, name);
  if (changes.claimed(name)) return local;
  auto note = [&](JournalEntry entry) {
    if (record)
      changes.add(std::move(entry));
    else
      changes.apply(entry);
  };
  std::set<std::string> tried;
  for (int tries = 0; tries < kNameTries; ++tries) {
    const auto made = changes.record().made.find(std::string(name));
    if (made != changes.record().made.end() && is_made_folder(ctx.dest_dir, local, made->second)) {
      changes.note_claimed(name);
      return local;
    }
    if (::mkdirat(ctx.dest_dir.get(), local.c_str(), 0755) == 0) {
      auto facts = stat_beneath(ctx.dest_dir, local);
      if (!facts.ok()) return std::move(facts).error();
      if (!*facts) return base::Error::msg("{} went as it was made", (ctx.dest / local).string());
      note(JournalEntry{JournalEntry::Kind::made, 0, std::string(name), {}, (*facts)->identity});
      changes.note_claimed(name);
      return local;
    }
    if (errno != EEXIST) return system_error(errno);
    // Someone else's since the name was chosen: the next free one, which no other item has.
    tried.insert(local);
    const auto others = top_level_locals(ctx, changes.record());
    local = unique_dest_name(ctx.dest, std::string(name), [&](const std::string& candidate) {
      return tried.contains(candidate) || others.contains(candidate) ||
             entry_at(ctx.dest_dir, candidate);
    });
    note(JournalEntry{JournalEntry::Kind::rename, 0, std::string(name), local, {}});
  }
  return base::Error::msg("no free name for {} in {}", name, ctx.dest.string());
}

namespace {

// The folder that file `parts` goes in, opened beneath the destination, made on the way where
// missing: the destination itself for a top-level file, else one that the transfer's top-level
// folder holds, claimed first.
struct TargetFolder {
  std::shared_ptr<const DirFd> fd;
  std::string local;  // relative to the destination; "" for the destination
};

base::Result<TargetFolder> target_folder(ReceiveContext& ctx, const PathParts& parts,
                                         std::string_view manifest_folder, MadeOnTheWay& made) {
  // The destination is the context's own: held, not owned.
  if (!parts.in_folder)
    return TargetFolder{std::shared_ptr<const DirFd>(std::shared_ptr<void>(), &ctx.dest_dir), {}};
  if (auto kept = ctx.open_folders.find(manifest_folder))
    return TargetFolder{kept->fd, kept->local};
  auto claim = [&](bool again) {
    return ctx.record.change([&](ReceiveRecord::Changes& c) -> base::Result<std::string> {
      if (again) c.forget_claimed(parts.top);
      return claim_top_folder(ctx, c, parts.top, true);
    });
  };
  TARVO_TRY(top, claim(false));
  auto dir = open_on_the_way(ctx.dest_dir, top, parts.middle, &made);
  // The folder went since it was made (someone took it away): made again, under its name or the
  // next free one.
  if (!dir.ok()) {
    if (auto there = stat_beneath(ctx.dest_dir, top); there.ok() && !*there) {
      TARVO_TRY(again, claim(true));
      top = std::move(again);
      dir = open_on_the_way(ctx.dest_dir, top, parts.middle, &made);
    }
  }
  if (!dir.ok()) return std::move(dir).error();
  TargetFolder out{std::make_shared<const DirFd>(std::move(*dir)),
                   parts.middle.empty() ? top : fmt::format("{}/{}", top, parts.middle)};
  ctx.open_folders.keep(std::string(manifest_folder), {out.local, out.fd});
  return out;
}

}  // namespace

base::Result<void> place_verified(ReceiveContext& ctx, std::uint32_t index, const Digest& digest) {
  const auto entry = ctx.manifest.file(index);
  const auto parts = split_path(entry.path);
  const auto manifest_folder = entry.path.substr(0, entry.path.size() - parts.last.size());
  auto shown_error = [&](int err) {
    return in_the_way(err).context(fmt::format("placing {}", entry.path));
  };

  MadeOnTheWay made(ctx.dest_dir);
  const auto part = part_name(ctx.record.id_hex(), index);
  TargetFolder folder;
  std::string name;
  int moved = 0;
  // A folder kept open may have gone meanwhile: then once more, from the destination.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto target = target_folder(ctx, parts, manifest_folder, made);
    if (!target.ok())
      return std::move(target).error().context(fmt::format("placing {}", entry.path));
    folder = std::move(*target);
    name = parts.in_folder ? std::string(parts.last) : ctx.record.read([&](const Sidecar& s) {
      return local_relative_path(s.rename, parts.top);
    });
    moved = move_unless_taken(ctx.partial_dir, part, *folder.fd, name);
    if (moved != ENOENT || !parts.in_folder) break;
    ctx.open_folders.forget(manifest_folder);
  }
  if (moved != 0 && moved != EEXIST) return shown_error(moved);
  std::optional<std::string> placed_as;
  if (moved == EEXIST) {
    if (same_file_there(*folder.fd, name, entry.size, digest)) {
      (void)::unlinkat(ctx.partial_dir.get(), part.c_str(), 0);
    } else {
      // The first free numbered name in the same folder; a top-level file's does not take another
      // item's name either.
      std::set<std::string> tried{name}, others;
      if (!parts.in_folder)
        others = ctx.record.read([&](const Sidecar& s) { return top_level_locals(ctx, s); });
      const auto shown = folder.local.empty() ? ctx.dest : ctx.dest / folder.local;
      // Numbered after the manifest's name, which a top-level file's local name may be a number of.
      const std::string numbered_from(parts.last);
      for (int tries = 0; !placed_as && tries < kNameTries; ++tries) {
        auto candidate = unique_dest_name(shown, numbered_from, [&](const std::string& c) {
          return tried.contains(c) || others.contains(c) || entry_at(*folder.fd, c);
        });
        const int free = move_unless_taken(ctx.partial_dir, part, *folder.fd, candidate);
        if (free == 0)
          placed_as = std::move(candidate);
        else if (free == EEXIST)
          tried.insert(std::move(candidate));
        else
          return shown_error(free);
      }
      if (!placed_as) return base::Error::msg("no free name for {}", entry.path);
    }
  }
  made.keep = true;
  // Recorded once it is there: a crash between the two finds the file at its name, not recorded,
  // and receives it again, to find the same bytes there.
  return ctx.record.change([&](ReceiveRecord::Changes& c) -> base::Result<void> {
    if (placed_as)
      c.add({JournalEntry::Kind::placed, index, {}, *placed_as, {}});
    else if (c.record().placed.contains(index))
      c.add({JournalEntry::Kind::placed, index, {}, {}, {}});
    c.add({JournalEntry::Kind::complete, index, {}, {}, {}});
    return base::Ok{};
  });
}

void make_manifest_folders(ReceiveContext& ctx) {
  for (std::uint32_t i = 0; i < ctx.manifest.dir_count(); ++i) {
    const auto path = ctx.manifest.dir(i);
    const auto slash = path.find('/');
    auto top = ctx.record.change([&](ReceiveRecord::Changes& c) {
      return claim_top_folder(ctx, c, path.substr(0, slash), false);
    });
    if (!top.ok() || slash == std::string_view::npos) continue;
    (void)open_on_the_way(ctx.dest_dir, *top, path.substr(slash + 1), nullptr);
  }
}

}  // namespace tarvo::core
