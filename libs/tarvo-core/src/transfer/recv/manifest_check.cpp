#include "transfer/recv/manifest_check.hpp"

#include "transfer/recv/dest_paths.hpp"
#include "transfer/recv/sidecar.hpp"
#include "util/paths.hpp"

#include <set>
#include <string_view>
#include <unordered_set>

namespace tarvo::core {
namespace {

// What the common file systems store in one name.
constexpr std::size_t kMaxNameBytes = 255;
// Refusals name the path; a hostile one is cut short rather than echoed whole.
constexpr std::size_t kShownPathBytes = 256;

std::string shown(std::string_view path) {
  if (path.size() <= kShownPathBytes) return std::string(path);
  std::size_t cut = kShownPathBytes;
  while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xc0) == 0x80) --cut;
  return std::string(path.substr(0, cut)) + "\u2026";
}

bool has_long_component(std::string_view path) {
  for (std::size_t start = 0;;) {
    auto end = path.find('/', start);
    auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.size() > kMaxNameBytes) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

// Refuses what a destination folder cannot hold: names too long to store, an entry in the
// receiver's own folder for resume records, a file that is also a folder.
base::Result<void> check_storable(const Manifest& m) {
  if (m.root_name.size() > kMaxNameBytes) return base::Error("root name too long in manifest");
  auto check_path = [](std::string_view p) -> base::Result<void> {
    if (top_level_name(p) == kPartialDir) return base::Error::msg("reserved name in manifest: {}", shown(p));
    if (has_long_component(p)) return base::Error::msg("name too long in manifest: {}", shown(p));
    return base::Ok{};
  };
  for (const auto& f : m.files) TARVO_CHECK(check_path(f.path));
  for (const auto& d : m.dirs) TARVO_CHECK(check_path(d));

  std::unordered_set<std::string_view> folders;
  // Every folder on the way to `p` (and `p` itself when it is one); a prefix already known has
  // all of its own prefixes known too.
  auto add_folders = [&folders](std::string_view p, bool itself) {
    auto end = itself ? p.size() : p.rfind('/');
    while (end != std::string_view::npos && end > 0) {
      if (!folders.insert(p.substr(0, end)).second) return;
      end = p.rfind('/', end - 1);
    }
  };
  for (const auto& f : m.files) add_folders(f.path, false);
  for (const auto& d : m.dirs) add_folders(d, true);
  for (const auto& f : m.files)
    if (folders.contains(f.path))
      return base::Error::msg("path is both a file and a folder in manifest: {}", shown(f.path));
  return base::Ok{};
}

}  // namespace

base::Result<void> validate_manifest(const Manifest& m) {
  for (const auto& f : m.files)
    if (!is_safe_relative_path(f.path)) return base::Error::msg("unsafe path in manifest: {}", shown(f.path));
  for (const auto& d : m.dirs)
    if (!is_safe_relative_path(d)) return base::Error::msg("unsafe path in manifest: {}", shown(d));
  if (m.files.empty() && m.dirs.empty()) return base::Error("empty transfer");

  // Two entries with one path would write over each other.
  std::set<std::string_view> seen;
  for (const auto& f : m.files)
    if (!seen.insert(f.path).second) return base::Error::msg("duplicate path in manifest: {}", shown(f.path));
  TARVO_CHECK(check_storable(m));

  std::uint64_t total = 0;
  for (const auto& f : m.files)
    if (__builtin_add_overflow(total, f.size, &total))
      return base::Error("manifest sizes overflow");
  if (total != m.total_bytes)
    return base::Error::msg("manifest total of {} bytes does not match its files ({} bytes)",
                            m.total_bytes, total);
  return base::Ok{};
}

}  // namespace tarvo::core
