#include "transfer/recv/manifest_check.hpp"

#include "tarvo/core/util/paths.hpp"
#include "transfer/recv/dest_paths.hpp"
#include "transfer/recv/name_key.hpp"
#include "transfer/recv/sidecar.hpp"

namespace tarvo::core {
namespace {

// Refusals name the path; a hostile one is cut short rather than echoed whole.
constexpr std::size_t kShownPathBytes = 256;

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

ManifestCheck::ManifestCheck(std::function<bool(std::size_t)> room) : room_(room), keys_(std::move(room)) {}

std::optional<DeclineReason> ManifestCheck::root_name(std::string_view name) {
  if (name.size() > kMaxNameBytes) return refusal("root name too long in manifest");
  return std::nullopt;
}

std::optional<DeclineReason> ManifestCheck::file(const FileEntryView& entry) {
  if (__builtin_add_overflow(total_, entry.size, &total_)) overflow_ = true;
  return path(entry.path, PathKeySet::Kind::file);
}

std::optional<DeclineReason> ManifestCheck::dir(std::string_view p) { return path(p, PathKeySet::Kind::folder); }

std::optional<DeclineReason> ManifestCheck::end(const CompactManifest& m) {
  if (m.file_count() == 0 && m.dir_count() == 0) return refusal("empty transfer");
  if (overflow_) return refusal("manifest sizes overflow");
  if (total_ != m.total_bytes())
    return refusal("manifest total of {} bytes does not match its files ({} bytes)", m.total_bytes(), total_);
  return std::nullopt;
}

void ManifestCheck::hash_components(std::string_view p) {
  // The components this path shares with the one before it keep their hashes: the entries of a
  // folder mostly follow each other.
  std::size_t shared = 0;
  while (shared < ends_.size()) {
    const std::size_t end = ends_[shared];
    if (end > p.size() || p.substr(0, end) != std::string_view(last_path_).substr(0, end) ||
        (end < p.size() && p[end] != '/'))
      break;
    ++shared;
  }
  ends_.resize(shared);
  prefix_hashes_.resize(shared);
  std::size_t start = shared == 0 ? 0 : ends_.back() + 1;
  while (start <= p.size()) {
    auto slash = p.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? p.size() : slash;
    const std::uint64_t parent = prefix_hashes_.empty() ? 0 : prefix_hashes_.back();
    prefix_hashes_.push_back(keys_.extend(parent, name_key(p.substr(start, end - start))));
    ends_.push_back(end);
    start = end + 1;
  }
  last_path_ = p;
}

std::optional<DeclineReason> ManifestCheck::path(std::string_view p, PathKeySet::Kind kind) {
  using Kind = PathKeySet::Kind;
  if (!is_safe_relative_path(p)) return refusal("unsafe path in manifest: {}", shown(p));
  if (is_reserved(top_level_name(p))) return refusal("reserved name in manifest: {}", shown(p));
  if (has_long_component(p)) return refusal("name too long in manifest: {}", shown(p));
  if (p.size() > kMaxManifestPathBytes) return refusal("path too long in manifest: {}", shown(p));

  hash_components(p);
  // The folders on the way, the deepest first: once one is known, so are those above it.
  for (std::size_t i = ends_.size() - 1; i-- > 0;) {
    auto added = keys_.add(prefix_hashes_[i], Kind::implied_folder);
    if (!added.room) return too_large();
    if (!added.found) {
      top_level_ += i == 0;
      continue;
    }
    if (*added.found == Kind::file)
      return refusal("path is both a file and a folder in manifest: {}", shown(p.substr(0, ends_[i])));
    break;
  }
  auto added = keys_.add(prefix_hashes_.back(), kind);
  if (!added.room) return too_large();
  if (!added.found) {
    top_level_ += ends_.size() == 1;
    return std::nullopt;
  }
  const Kind found = *added.found;
  if (found == kind) return refusal("duplicate path in manifest: {}", shown(p));
  if (found == Kind::implied_folder && kind == Kind::folder) return std::nullopt;
  return refusal("path is both a file and a folder in manifest: {}", shown(p));
}

base::Result<void> validate_manifest(const Manifest& manifest) {
  ManifestCheck check;
  TARVO_TRY(decoded, decode_first_sender_message(
                         encode_sender_message(Offer{kProtocolVersion, {}, manifest, std::nullopt}), check));
  if (auto* refused = std::get_if<RefusedOffer>(&decoded)) {
    const auto& reason = refused->reason;
    return base::Error(reason.kind == DeclineReason::Kind::other ? reason.text : "manifest too large");
  }
  return base::Ok{};
}

}  // namespace tarvo::core
