#pragma once
// Refuses a manifest that a receiver must not or cannot write, entry by entry as the offer is
// decoded: unsafe paths, nothing to receive, names and paths longer than a file system stores, an
// entry in the receiver's own ".tarvo-partial" folder, two entries that are one on a destination
// that ignores case, a path that is both a file and a folder, or a total that is not the sum of
// its file sizes.

#include "tarvo/core/protocol/compact_manifest.hpp"
#include "transfer/recv/path_key_set.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::core {

// What the common file systems store in one name.
inline constexpr std::size_t kMaxNameBytes = 255;
// The most a local name adds to a top-level name: "-" and the seconds since 1970.
inline constexpr std::size_t kLongestNameNumbering = 21;
// A path beneath the destination opens only when it is shorter than the system's PATH_MAX (4096),
// also after its top-level name took a number.
inline constexpr std::size_t kMaxManifestPathBytes = 4095 - kLongestNameNumbering;

class ManifestCheck final : public OfferVisitor {
 public:
  // `room(bytes)` is asked before the check's memory grows by that much.
  explicit ManifestCheck(std::function<bool(std::size_t)> room = {});

  std::optional<DeclineReason> root_name(std::string_view name) override;
  std::optional<DeclineReason> file(const FileEntryView& entry) override;
  std::optional<DeclineReason> dir(std::string_view path) override;
  std::optional<DeclineReason> end(const CompactManifest& manifest) override;
  bool reserve(std::size_t bytes) override { return !room_ || room_(bytes); }
  void expect(std::uint64_t entries) override { keys_.expect(static_cast<std::size_t>(entries)); }

  // Distinct top-level items seen so far.
  std::uint32_t top_level_count() const { return top_level_; }

 private:
  std::optional<DeclineReason> path(std::string_view path, PathKeySet::Kind kind);
  // The hashes of every leading part of `path`, reusing those it shares with the path before it.
  void hash_components(std::string_view path);

  std::function<bool(std::size_t)> room_;
  PathKeySet keys_;
  std::uint64_t total_ = 0;
  bool overflow_ = false;
  std::uint32_t top_level_ = 0;
  std::string last_path_;  // a copy: the frame's buffer may move as more of it arrives
  std::vector<std::size_t> ends_;          // where each component of last_path_ ends
  std::vector<std::uint64_t> prefix_hashes_;  // the hash of last_path_ up to each end
};

// The whole check over one manifest; the refusal's message as the error.
base::Result<void> validate_manifest(const Manifest& manifest);

}  // namespace tarvo::core
