#pragma once
// The paths of one manifest as a destination would hold them: which are files, which folders
// (named, or implied by deeper paths), and where two of them are one entry. Names are compared as
// given (`exact`) or as a destination that ignores case compares them (`folded`, by `name_key`).

#include "transfer/recv/path_key_set.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::core {

class PathShapes {
 public:
  enum class Names { exact, folded };

  // Where a path meets an earlier one: its first `depth` components are an entry the earlier path
  // has too, as a file twice (or a named folder twice), or as a file and a folder.
  struct Clash {
    enum class Kind { duplicate, file_and_folder } kind = Kind::duplicate;
    std::size_t depth = 0;
    std::uint64_t hash = 0;  // of those components, as `prefix_hashes` gives it
  };
  struct Added {
    bool room = true;  // false: the set could not grow, nothing was added
    std::optional<Clash> clash;
  };

  // `room(bytes)` is asked before the shapes' memory grows by that much.
  explicit PathShapes(Names names, std::function<bool(std::size_t)> room = {});

  Added add(std::string_view path, PathKeySet::Kind kind);
  void expect(std::size_t paths) { keys_.expect(paths); }

  // Distinct top-level names added so far.
  std::uint32_t top_level_count() const { return top_level_; }

  // The hash of every leading part of `path`, one per component, as `add` saw them.
  std::vector<std::uint64_t> prefix_hashes(std::string_view path) const;

 private:
  std::string key_of(std::string_view component) const;
  // The hashes of every leading part of `path`, reusing those it shares with the path before it.
  void hash_components(std::string_view path);

  Names names_;
  PathKeySet keys_;
  std::uint32_t top_level_ = 0;
  std::string last_path_;          // a copy: the frame's buffer may move as more of it arrives
  std::vector<std::size_t> ends_;  // where each component of last_path_ ends
  std::vector<std::uint64_t> prefix_hashes_;  // the hash of last_path_ up to each end
};

// The first `depth` components of a "/"-separated path.
std::string_view leading_components(std::string_view path, std::size_t depth);

}  // namespace tarvo::core
