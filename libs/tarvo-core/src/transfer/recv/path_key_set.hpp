#pragma once
// The paths of one manifest as a destination that ignores case would see them: files, folders the
// manifest names, and folders that deeper paths imply, by a keyed hash of their name keys. Eight
// bytes a slot and no text, so that a manifest of millions of entries is checked in little
// memory; two paths whose hashes meet are taken as one, which at worst refuses an offer.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace tarvo::core {

class PathKeySet {
 public:
  enum class Kind : std::uint8_t { file = 1, implied_folder = 2, folder = 3 };

  // `room(bytes)` is asked before the set grows by that much; false leaves it as it is.
  explicit PathKeySet(std::function<bool(std::size_t)> room = {});

  struct Added {
    bool room = true;           // false: the set could not grow, nothing was added
    std::optional<Kind> found;  // what was there before; nothing when the path is new
  };
  // Adds the path of `hash` as `kind` unless it is there; an implied folder that is then named
  // becomes a named one (and is reported as implied).
  Added add(std::uint64_t hash, Kind kind);

  // Room for `keys` paths at once, when the room is there; else the set grows as they come.
  void expect(std::size_t keys);

  // The hash of a path one component longer than the path of `parent` (0 for the top).
  std::uint64_t extend(std::uint64_t parent, std::string_view component_key) const;

 private:
  bool grow_to(std::size_t slots);

  std::function<bool(std::size_t)> room_;
  std::vector<std::uint64_t> slots_;
  std::size_t count_ = 0;
  std::uint8_t key_[16];
};

}  // namespace tarvo::core
