/*
 * Implements the manifest checks as an offer visitor. Each file or folder entry passes the path
 * rules first: a safe relative path, not the reserved folder, every name and the whole path within
 * bounds. PathShapes then records the entry and reports a duplicate, a clash between a file and a
 * folder, or a lack of room. File sizes add into a running total, with any overflow caught, and
 * end compares that total and the entry counts with what the manifest states.
 */
#include "transfer/recv/manifest_check.hpp"

#include "tarvo/core/util/paths.hpp"
#include "transfer/recv/dest_paths.hpp"
#include "transfer/recv/name_key.hpp"
#include "transfer/recv/sidecar.hpp"

namespace tarvo::core {
namespace {

// Refusals name the path; a hostile one is cut short rather than echoed whole.
constexpr std::size_t kShownPathBytes = 256;

// Cuts at kShownPathBytes, then steps back over UTF-8 continuation bytes so that no character is
// split. For example, a 3-byte character starting at byte 255 moves the cut from 256 to 255, so
// 255 bytes come before the ellipsis.
std::string shown(std::string_view path) {
  if (path.size() <= kShownPathBytes) return std::string(path);
  std::size_t cut = kShownPathBytes;
  while (cut > 0 && (static_cast<unsigned char>(path[cut]) & 0xc0) == 0x80) --cut;
  return std::string(path.substr(0, cut)) + "\u2026";
}

template <typename... Args>
DeclineReason refusal(fmt::format_string<Args...> f, Args&&... args) {
  return DeclineReason::other(fmt::format(f, std::forward<Args>(args)...));
}

DeclineReason too_large() { return {DeclineReason::Kind::too_large, {}}; }

// Whether a top-level name is the receiver's own folder where names are compared without case.
// Only a name that starts with a dot can be; folding never makes one.
bool is_reserved(std::string_view top) {
  static const std::string reserved = name_key(kPartialDir);
  return top.starts_with('.') && name_key(top) == reserved;
}

// Splits the path at each '/' and returns true as soon as one component exceeds kMaxNameBytes; the
// last component runs to the end of the path.
bool has_long_component(std::string_view path) {
  for (std::size_t start = 0;;) {
    auto end = path.find('/', start);
    auto part = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part.size() > kMaxNameBytes) return true;
    if (end == std::string_view::npos) return false;
    start = end + 1;
  }
}

}  // namespace

// Copying `room` into room_ before it is moved into shapes_ works only because room_ is declared
// before shapes_; reserve asks the copy.
ManifestCheck::ManifestCheck(std::function<bool(std::size_t)> room)
    : room_(room), shapes_(PathShapes::Names::exact, std::move(room)) {}

std::optional<DeclineReason> ManifestCheck::root_name(std::string_view name) {
  if (name.size() > kMaxNameBytes) return refusal("root name too long in manifest");
  return std::nullopt;
}

std::optional<DeclineReason> ManifestCheck::file(const FileEntryView& entry) {
  // The overflow flag stays set once raised and end reports it; the path is still checked in the
  // meantime.
  if (__builtin_add_overflow(total_, entry.size, &total_)) overflow_ = true;
  return path(entry.path, PathKeySet::Kind::file);
}

std::optional<DeclineReason> ManifestCheck::dir(std::string_view p) { return path(p, PathKeySet::Kind::folder); }

// The order decides which refusal is given: an empty manifest first, then overflow, and only then
// a mismatch, since an overflowed total proves nothing.
std::optional<DeclineReason> ManifestCheck::end(const CompactManifest& m) {
  if (m.file_count() == 0 && m.dir_count() == 0) return refusal("empty transfer");
  if (overflow_) return refusal("manifest sizes overflow");
  if (total_ != m.total_bytes())
    return refusal("manifest total of {} bytes does not match its files ({} bytes)", m.total_bytes(), total_);
  return std::nullopt;
}

std::optional<DeclineReason> ManifestCheck::path(std::string_view p, PathKeySet::Kind kind) {
  if (!is_safe_relative_path(p)) return refusal("unsafe path in manifest: {}", shown(p));
  if (is_reserved(top_level_name(p))) return refusal("reserved name in manifest: {}", shown(p));
  if (has_long_component(p)) return refusal("name too long in manifest: {}", shown(p));
  if (p.size() > kMaxManifestPathBytes) return refusal("path too long in manifest: {}", shown(p));

  auto added = shapes_.add(p, kind);
  // When the set cannot grow, the refusal is too_large with no text, because the check's memory
  // bound is what failed, not the path.
  if (!added.room) return too_large();
  if (!added.clash) return std::nullopt;
  const auto& clash = *added.clash;
  if (clash.kind == PathShapes::Clash::Kind::duplicate) return refusal("duplicate path in manifest: {}", shown(p));
  // Shows only the first clash.depth components of the entry, as PathShapes gives that depth for
  // the clash.
  return refusal("path is both a file and a folder in manifest: {}",
                 shown(leading_components(p, clash.depth)));
}

}  // namespace tarvo::core
