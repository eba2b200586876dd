#include "transfer/recv/dest_paths.hpp"

#include "transfer/recv/sidecar.hpp"
#include "util/paths.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <optional>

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

fs::path resolve_dest_path(const fs::path& dest, const std::map<std::string, std::string>& rename,
                           std::string_view path) {
  auto slash = path.find('/');
  std::string first(path.substr(0, slash));
  if (auto it = rename.find(first); it != rename.end()) first = it->second;
  fs::path out = dest / first;
  if (slash == std::string_view::npos) return out;
  auto rest = path.substr(slash + 1);
  for (;;) {
    auto next = rest.find('/');
    out /= std::string(rest.substr(0, next));
    if (next == std::string_view::npos) return out;
    rest = rest.substr(next + 1);
  }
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

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether `local` is a name that `unique_dest_name` gives for `name`: "stem (n)ext" or
// "stem-secondsext", the extension split off or not (a folder keeps it).
bool is_numbered_variant(const std::string& name, std::string_view local) {
  for (bool folder : {false, true}) {
    const auto [stem, ext] = stem_and_extension(name, folder);
    if (local.size() <= stem.size() + ext.size() || !local.starts_with(stem) || !local.ends_with(ext)) continue;
    auto middle = local.substr(stem.size(), local.size() - stem.size() - ext.size());
    if (middle.starts_with(" (") && middle.ends_with(")") && all_digits(middle.substr(2, middle.size() - 3)))
      return true;
    if (middle.starts_with("-") && all_digits(middle.substr(1))) return true;
  }
  return false;
}

// A name an earlier attempt may have recorded for the top-level item `name`: the name itself or
// one of its numbered variants, one plain component.
bool plausible_local_name(const std::string& name, const std::string& local) {
  return is_safe_relative_path(local) && local.find_first_of("/\\") == std::string::npos &&
         local != kPartialDir && local.size() <= 255 && (local == name || is_numbered_variant(name, local));
}

// Whether the entry at `local` can be what an earlier attempt made for a top-level item: a
// regular file no longer than the manifest's file (`file_size` set), or a real folder.
bool fits_partial_item(const fs::path& local, std::optional<std::uint64_t> file_size) {
  std::error_code ec;
  auto st = fs::symlink_status(local, ec);
  if (ec) return false;
  if (!file_size) return fs::is_directory(st);
  if (!fs::is_regular_file(st)) return false;
  auto length = fs::file_size(local, ec);
  return !ec && length <= *file_size;
}

std::optional<std::uint64_t> file_size_of(const std::map<std::string_view, std::uint64_t>& files,
                                         std::string_view name) {
  auto it = files.find(name);
  if (it == files.end()) return std::nullopt;
  return it->second;
}

// Whether the first numbered name that a new receive would take instead of `name` exists.
bool has_numbered_sibling(const fs::path& dir, const std::string& name) {
  fs::file_status st;
  entry_exists(dir / name, &st);
  const auto [stem, ext] = stem_and_extension(name, fs::is_directory(st));
  return entry_exists(dir / fmt::format("{} (2){}", stem, ext));
}

}  // namespace

std::string unique_dest_name(const fs::path& dir, const std::string& name,
                             const std::set<std::string>& taken) {
  fs::file_status st;
  if (!entry_exists(dir / name, &st) && !taken.contains(name)) return name;
  const auto [stem, ext] = stem_and_extension(name, fs::is_directory(st));
  for (int n = 2; n <= 9999; ++n) {
    auto candidate = fmt::format("{} ({}){}", stem, n, ext);
    if (!taken.contains(candidate) && !entry_exists(dir / candidate)) return candidate;
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  return fmt::format("{}-{}{}", stem, secs, ext);
}

std::map<std::string, std::string> choose_local_names(const fs::path& dest, const Manifest& m,
                                                      const std::map<std::string, std::string>* earlier,
                                                      bool record_lost) {
  std::set<std::string> names;
  for (const auto& f : m.files) names.emplace(top_level_name(f.path));
  for (const auto& d : m.dirs) names.emplace(top_level_name(d));
  std::map<std::string, std::string> rename;
  // A name stays taken once used, and every top-level name of the manifest is taken for the
  // others, so that no two items end up under one local name.
  std::set<std::string> taken = names;
  taken.emplace(kPartialDir);
  std::map<std::string_view, std::uint64_t> top_level_files;
  if (earlier)
    for (const auto& f : m.files)
      if (f.path.find('/') == std::string::npos) top_level_files.emplace(f.path, f.size);
  for (const auto& name : names) {
    taken.erase(name);
    std::string local;
    if (earlier) {
      // The earlier attempt's name stands while it is well-formed and what is there can be that
      // attempt's own partial item; anything else is a user's, and is avoided.
      auto it = earlier->find(name);
      std::string proposed = it == earlier->end() ? name : it->second;
      // Without its record, a numbered sibling says that the earlier attempt went around the
      // plain name, which is then a user's.
      const bool went_around = record_lost && has_numbered_sibling(dest, name);
      if (plausible_local_name(name, proposed) && !taken.contains(proposed) && !went_around &&
          (!entry_exists(dest / proposed) || fits_partial_item(dest / proposed, file_size_of(top_level_files, name))))
        local = std::move(proposed);
    }
    if (local.empty()) local = unique_dest_name(dest, name, taken);
    taken.insert(local);
    if (local != name) rename.emplace(name, local);
  }
  return rename;
}

bool path_is_inside(const fs::path& dest, const fs::path& path) {
  auto rel = path.lexically_normal().lexically_relative(dest.lexically_normal());
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace tarvo::core
