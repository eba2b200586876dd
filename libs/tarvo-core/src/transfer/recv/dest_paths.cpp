#include "transfer/recv/dest_paths.hpp"

#include "tarvo/core/util/paths.hpp"
#include "transfer/recv/manifest_check.hpp"
#include "transfer/recv/name_key.hpp"

#include <fmt/format.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <set>

namespace tarvo::core {
namespace fs = std::filesystem;

std::string_view top_level_name(std::string_view path) { return path.substr(0, path.find('/')); }

std::string local_relative_path(const std::map<std::string, std::string>& rename, std::string_view path) {
  auto slash = path.find('/');
  auto first = path.substr(0, slash);
  std::string out(first);
  if (auto it = rename.find(out); it != rename.end()) out = it->second;
  if (slash != std::string_view::npos) out.append(path.substr(slash));
  return out;
}

namespace {

// Any entry counts, a link included, even one that points nowhere.
bool entry_exists(const fs::path& p, fs::file_status* out = nullptr) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  if (out) *out = st;
  return !ec && fs::exists(st);
}

// "name.ext" as stem and ".ext"; a folder, a leading dot or no dot keeps the whole name as stem.
std::pair<std::string, std::string> stem_and_extension(const std::string& name, bool folder) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || folder) return {name, {}};
  return {name.substr(0, dot), name.substr(dot)};
}

// `text` cut to at most `bytes`, before a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  while (bytes > 0 && (static_cast<unsigned char>(text[bytes]) & 0xc0) == 0x80) --bytes;
  return text.substr(0, bytes);
}

// Stem, number and extension as one name that a file system stores: the stem is cut short first,
// then the extension.
std::string numbered(std::string_view stem, std::string_view number, std::string_view ext) {
  const std::size_t room = kMaxNameBytes - number.size();
  if (stem.size() + ext.size() <= room) return fmt::format("{}{}{}", stem, number, ext);
  const std::size_t stem_room = room > ext.size() ? room - ext.size() : std::min<std::size_t>(room, 1);
  const auto s = utf8_prefix(stem, stem_room);
  return fmt::format("{}{}{}", s, number, utf8_prefix(ext, room - s.size()));
}

// Where the numbering of names goes on. Names whose numbered forms are alike (long names cut to
// fit share them) go on from the last number given, so that the k-th of them does not walk the
// numbers taken before it: choosing names costs about the same per item however many collide.
class Numbering {
 public:
  int& next(std::string_view stem, std::string_view ext, bool folder) {
    auto key = numbered(stem, std::string_view(kShapeOfWidest), ext);
    key.push_back(folder ? '/' : '.');
    return next_.try_emplace(std::move(key), 2).first->second;
  }

 private:
  // As wide as the widest number given (" (9999)", "-" and the seconds, " (n)" after them): names
  // alike under it are alike under every narrower one.
  static constexpr std::string_view kShapeOfWidest = "#####################";
  std::map<std::string, int> next_;
};

constexpr int kLastCountedNumber = 9999;

// The n-th numbered name: " (2)" to " (9999)", then the current time in seconds, then that with a
// number of its own.
std::string numbered_name(std::string_view stem, std::string_view ext, int n) {
  if (n <= kLastCountedNumber) return numbered(stem, fmt::format(" ({})", n), ext);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  const int k = n - kLastCountedNumber;
  return numbered(stem, k == 1 ? fmt::format("-{}", secs) : fmt::format("-{} ({})", secs, k), ext);
}

// The first numbered name for `name` that is free on disk and not taken, from where `numbering`
// left off.
std::string free_numbered_name(const fs::path& dir, const std::string& name, bool folder,
                               const std::function<bool(const std::string&)>& taken, Numbering& numbering) {
  const auto [stem, ext] = stem_and_extension(name, folder);
  int& n = numbering.next(stem, ext, folder);
  for (;; ++n) {
    auto candidate = numbered_name(stem, ext, n);
    if (!(taken && taken(candidate)) && !entry_exists(dir / candidate)) {
      ++n;
      return candidate;
    }
  }
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `local` is a name that `unique_dest_name` gives for `name`: "stem (n)ext" or
// "stem-secondsext", the extension split off or not (a folder keeps it); near the longest name,
// with the stem or the extension cut short.
bool is_numbered_variant(const std::string& name, std::string_view local) {
  const bool cut_short = local.size() + 4 > kMaxNameBytes;
  for (bool folder : {false, true}) {
    const auto [stem, ext] = stem_and_extension(name, folder);
    for (std::string_view open : {" (", "-"}) {
      const std::string_view close = open == " (" ? ")" : "";
      for (auto at = local.find(open); at != std::string_view::npos; at = local.find(open, at + 1)) {
        const auto head = local.substr(0, at);
        auto rest = local.substr(at + open.size());
        auto digits = std::min(rest.find_first_not_of("0123456789"), rest.size());
        if (!all_digits(rest.substr(0, digits)) || !rest.substr(digits).starts_with(close)) continue;
        auto tail = rest.substr(digits + close.size());
        // The time form may carry a number of its own: "stem-seconds (k)ext".
        if (open == "-" && tail.starts_with(" (")) {
          auto more = tail.substr(2);
          auto k = std::min(more.find_first_not_of("0123456789"), more.size());
          if (all_digits(more.substr(0, k)) && more.substr(k).starts_with(")")) tail = more.substr(k + 1);
        }
        if (head == stem && tail == ext) return true;
        if (cut_short && std::string_view(stem).starts_with(head) && std::string_view(ext).starts_with(tail))
          return true;
      }
    }
  }
  return false;
}

// Whether what stands at `local` is the item that the record says this transfer made there: the
// same entry, of the item's kind, a file with no other links.
bool is_made_item(const DirFd& dest, const std::string& local, bool folder, const FileIdentity& made) {
  auto facts = stat_beneath(dest, local);
  if (!facts.ok() || !*facts || (*facts)->identity != made) return false;
  const auto mode = (*facts)->mode;
  return folder ? S_ISDIR(mode) : S_ISREG(mode) && (*facts)->links == 1;
}

// The names that a top-level item's local name must not be, by their keys (as the destination
// compares names): the manifest's own top-level names by a hash of their keys (two that meet only
// make a candidate taken), the names chosen so far, and the receiver's own folder.
class TakenNames {
 public:
  TakenNames(const std::vector<TopLevelItem>& items, bool folded) : folded_(folded) {
    manifest_.reserve(items.size());
    for (const auto& item : items) manifest_.push_back(hash(key(item.name)));
    std::sort(manifest_.begin(), manifest_.end());
    chosen_.insert(name_key(kPartialDir));
  }
  // An item's own name is taken only by the names chosen before it.
  bool taken_for_itself(const std::string& name) const { return chosen_.contains(key(name)); }
  bool taken(const std::string& candidate) const {
    auto k = key(candidate);
    return chosen_.contains(k) || std::binary_search(manifest_.begin(), manifest_.end(), hash(k));
  }
  void choose(const std::string& local) { chosen_.insert(key(local)); }

 private:
  std::string key(std::string_view name) const { return folded_ ? name_key(name) : std::string(name); }
  static std::size_t hash(const std::string& key) { return std::hash<std::string>{}(key); }
  bool folded_;
  std::vector<std::size_t> manifest_;
  std::set<std::string> chosen_;
};

}  // namespace

bool plausible_local_name(const std::string& name, const std::string& local) {
  return is_safe_relative_path(local) && local.find_first_of("/\\") == std::string::npos &&
         !same_entry_name(local, kPartialDir) && local.size() <= kMaxNameBytes &&
         (local == name || is_numbered_variant(name, local));
}

std::string unique_dest_name(const fs::path& dir, const std::string& name,
                             const std::function<bool(const std::string&)>& taken) {
  fs::file_status st;
  if (!entry_exists(dir / name, &st) && !(taken && taken(name))) return name;
  Numbering numbering;
  return free_numbered_name(dir, name, fs::is_directory(st), taken, numbering);
}

std::vector<TopLevelItem> top_level_items(const CompactManifest& m) {
  std::vector<TopLevelItem> items;
  auto add = [&items](std::string_view path, bool folder) {
    const auto name = top_level_name(path);
    folder = folder || name.size() < path.size();
    // The entries of one item mostly follow each other: each run is added once.
    if (items.empty() || items.back().name != name) items.push_back({name, folder});
  };
  for (std::uint32_t i = 0; i < m.file_count(); ++i) add(m.file(i).path, false);
  for (std::uint32_t i = 0; i < m.dir_count(); ++i) add(m.dir(i), true);
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) {
    return a.name < b.name || (a.name == b.name && a.folder > b.folder);
  });
  items.erase(std::unique(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.name == b.name; }),
              items.end());
  return items;
}

LocalNames choose_local_names(const fs::path& dest, const DirFd& dest_dir, const std::vector<TopLevelItem>& items,
                              const Sidecar* earlier, bool names_fold) {
  LocalNames out;
  TakenNames taken(items, names_fold);
  Numbering numbering;
  auto is_taken = [&taken](const std::string& candidate) { return taken.taken(candidate); };
  for (const auto& item : items) {
    const std::string name(item.name);
    std::string local;
    if (earlier) {
      // The record's name stands where nothing is there yet, or where what is there is what the
      // record says this transfer made; anything else there is someone else's.
      auto it = earlier->rename.find(name);
      std::string proposed = it == earlier->rename.end() ? name : it->second;
      const auto made = earlier->made.find(name);
      if (plausible_local_name(name, proposed) && !taken.taken_for_itself(proposed) &&
          (proposed == name || !taken.taken(proposed))) {
        if (made != earlier->made.end() && is_made_item(dest_dir, proposed, item.folder, made->second)) {
          out.made.emplace(name, made->second);
          local = std::move(proposed);
        } else if (!entry_exists(dest / proposed)) {
          local = std::move(proposed);
        }
      }
    }
    if (local.empty()) {
      fs::file_status st;
      if (!entry_exists(dest / name, &st) && !taken.taken_for_itself(name))
        local = name;
      else
        local = free_numbered_name(dest, name, fs::exists(st) ? fs::is_directory(st) : item.folder, is_taken,
                                   numbering);
    }
    taken.choose(local);
    if (local != name) out.rename.emplace(name, std::move(local));
  }
  return out;
}

}  // namespace tarvo::core
