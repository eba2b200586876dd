/*
 * Keeps the shape of one manifest's paths as hashes, one for each leading part of each path, where
 * each hash extends its parent's with that component's key (folded or exact). `add` hashes a path
 * through a cache of the previous path's components, registers unseen ancestors as implied folders
 * and then the path with its kind, and reports the first clash. `prefix_hashes` recomputes the
 * same hashes without the cache, so a clash's hash can be matched to a later path.
 */
#include "transfer/recv/path_shapes.hpp"

#include "transfer/recv/name_key.hpp"

namespace tarvo::core {

PathShapes::PathShapes(Names names, std::function<bool(std::size_t)> room)
    : names_(names), keys_(std::move(room)) {}

std::string PathShapes::key_of(std::string_view component) const {
  return names_ == Names::folded ? name_key(component) : std::string(component);
}

void PathShapes::hash_components(std::string_view p) {
  // The components this path shares with the one before it keep their hashes: the entries of a
  // folder mostly follow each other.
  std::size_t shared = 0;
  // Counts the leading components that end at the same place as in last_path_, with equal text and
  // a '/' or the end of `p` right after; e.g. after "a/b/c", "a/b/d" shares 2.
  while (shared < ends_.size()) {
    const std::size_t end = ends_[shared];
    if (end > p.size() || p.substr(0, end) != std::string_view(last_path_).substr(0, end) ||
        (end < p.size() && p[end] != '/'))
      break;
    ++shared;
  }
  ends_.resize(shared);
  prefix_hashes_.resize(shared);
  // Starts just past the last shared component's slash; a repeat of last_path_ starts beyond
  // p.size() and hashes nothing, so ends_ is never empty afterwards.
  std::size_t start = shared == 0 ? 0 : ends_.back() + 1;
  // With `<=`, an empty path, or one ending in '/', gets a final empty component.
  while (start <= p.size()) {
    auto slash = p.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? p.size() : slash;
    const std::uint64_t parent = prefix_hashes_.empty() ? 0 : prefix_hashes_.back();
    prefix_hashes_.push_back(keys_.extend(parent, key_of(p.substr(start, end - start))));
    ends_.push_back(end);
    start = end + 1;
  }
  last_path_ = p;
}

std::vector<std::uint64_t> PathShapes::prefix_hashes(std::string_view p) const {
  std::vector<std::uint64_t> out;
  for (std::size_t start = 0; start <= p.size();) {
    auto slash = p.find('/', start);
    const std::size_t end = slash == std::string_view::npos ? p.size() : slash;
    out.push_back(keys_.extend(out.empty() ? 0 : out.back(), key_of(p.substr(start, end - start))));
    start = end + 1;
  }
  return out;
}

PathShapes::Added PathShapes::add(std::string_view p, PathKeySet::Kind kind) {
  using Kind = PathKeySet::Kind;
  hash_components(p);
  // The folders on the way, the deepest first: once one is known, so are those above it.
  for (std::size_t i = ends_.size() - 1; i-- > 0;) {
    auto added = keys_.add(prefix_hashes_[i], Kind::implied_folder);
    if (!added.room) return {false, std::nullopt};
    if (!added.found) {
      top_level_ += i == 0;
      continue;
    }
    if (*added.found == Kind::file)
      return {true, Clash{Clash::Kind::file_and_folder, i + 1, prefix_hashes_[i]}};
    // Found as a folder already, so every folder above it was added with it.
    break;
  }
  auto added = keys_.add(prefix_hashes_.back(), kind);
  if (!added.room) return {false, std::nullopt};
  if (!added.found) {
    top_level_ += ends_.size() == 1;
    return {};
  }
  const Kind found = *added.found;
  const Clash at{Clash::Kind::duplicate, ends_.size(), prefix_hashes_.back()};
  if (found == kind) return {true, at};
  // A named folder where deeper paths already implied one is no clash.
  if (found == Kind::implied_folder && kind == Kind::folder) return {};
  return {true, Clash{Clash::Kind::file_and_folder, at.depth, at.hash}};
}

std::string_view leading_components(std::string_view path, std::size_t depth) {
  // Depth 0 gives ""; a depth past the path's components gives the whole path; "a/b/c" at depth 2
  // stops at the second slash and gives "a/b".
  std::size_t end = 0;
  for (std::size_t i = 0; i < depth; ++i) {
    auto slash = path.find('/', i == 0 ? 0 : end + 1);
    if (slash == std::string_view::npos) return path;
    end = slash;
  }
  return path.substr(0, end);
}

}  // namespace tarvo::core
