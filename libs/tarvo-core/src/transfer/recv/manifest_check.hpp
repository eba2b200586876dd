#pragma once
// Refuses a manifest that a receiver must not or cannot write, entry by entry as the offer is
// decoded: unsafe paths, nothing to receive, names and paths longer than a file system stores, an
// entry in the receiver's own ".tarvo-partial" folder (in any case, as a destination that ignores
// case would take it), two entries of one path, a path that is both a file and a folder, or a
// total that is not the sum of its file sizes. Names that only a destination ignoring case takes
// as one are the destination's to judge, once it is known (`dest_names.hpp`).

#include "tarvo/core/protocol/compact_manifest.hpp"
#include "transfer/recv/path_shapes.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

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
  void expect(std::uint64_t entries) override { shapes_.expect(static_cast<std::size_t>(entries)); }

  // Distinct top-level items seen so far.
  std::uint32_t top_level_count() const { return shapes_.top_level_count(); }

 private:
  std::optional<DeclineReason> path(std::string_view path, PathKeySet::Kind kind);

  std::function<bool(std::size_t)> room_;
  PathShapes shapes_;
  std::uint64_t total_ = 0;
  bool overflow_ = false;
};

}  // namespace tarvo::core
