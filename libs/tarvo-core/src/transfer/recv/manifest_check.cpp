#include "transfer/recv/manifest_check.hpp"

#include "util/paths.hpp"

#include <set>
#include <string_view>

namespace tarvo::core {

base::Result<void> validate_manifest(const Manifest& m) {
  for (const auto& f : m.files)
    if (!is_safe_relative_path(f.path)) return base::Error::msg("unsafe path in manifest: {}", f.path);
  for (const auto& d : m.dirs)
    if (!is_safe_relative_path(d)) return base::Error::msg("unsafe path in manifest: {}", d);
  if (m.files.empty() && m.dirs.empty()) return base::Error("empty transfer");

  // Two entries with one path would write over each other.
  std::set<std::string_view> seen;
  for (const auto& f : m.files)
    if (!seen.insert(f.path).second) return base::Error::msg("duplicate path in manifest: {}", f.path);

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
