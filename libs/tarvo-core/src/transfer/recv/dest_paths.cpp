#include "transfer/recv/dest_paths.hpp"

#include <fmt/format.h>

#include <chrono>

namespace tarvo::core {
namespace fs = std::filesystem;

std::string_view top_level_name(std::string_view path) { return path.substr(0, path.find('/')); }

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

std::string unique_dest_name(const fs::path& dir, const std::string& name,
                             const std::set<std::string>& taken) {
  std::error_code ec;
  auto st = fs::status(dir / name, ec);
  if ((ec || !fs::exists(st)) && !taken.contains(name)) return name;
  std::string stem = name, ext;
  auto dot = name.rfind('.');
  if (dot != std::string::npos && dot != 0 && !fs::is_directory(st)) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  for (int n = 2; n <= 9999; ++n) {
    auto candidate = fmt::format("{} ({}){}", stem, n, ext);
    std::error_code cec;
    if (taken.contains(candidate)) continue;
    if (!fs::exists(fs::status(dir / candidate, cec)) || cec) return candidate;
  }
  auto now = std::chrono::system_clock::now().time_since_epoch();
  auto secs = std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::seconds>(now).count());
  return fmt::format("{}-{}{}", stem, secs, ext);
}

std::map<std::string, std::string> choose_local_names(const fs::path& dest, const Manifest& m) {
  std::set<std::string> names;
  for (const auto& f : m.files) names.emplace(top_level_name(f.path));
  for (const auto& d : m.dirs) names.emplace(top_level_name(d));
  std::map<std::string, std::string> rename;
  // A name stays taken once used, and every top-level name of the manifest is taken for the
  // others, so that no two items end up under one local name.
  std::set<std::string> taken = names;
  for (const auto& name : names) {
    taken.erase(name);
    auto local = unique_dest_name(dest, name, taken);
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
