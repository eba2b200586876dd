#pragma once
// The resume record of a receive, kept as `.tarvo-partial/{transfer id}.json` in the destination.

#include "tarvo/base/error.hpp"
#include "util/file.hpp"

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::core {

// File indices as one sorted vector: the whole set is written out after every verified file, and
// files mostly complete in order, so inserts land at or near the end.
class IndexSet {
 public:
  IndexSet() = default;
  IndexSet(std::initializer_list<std::uint32_t> indices) {
    for (auto i : indices) insert(i);
  }
  void insert(std::uint32_t i) {
    auto at = std::lower_bound(sorted_.begin(), sorted_.end(), i);
    if (at == sorted_.end() || *at != i) sorted_.insert(at, i);
  }
  bool contains(std::uint32_t i) const { return std::binary_search(sorted_.begin(), sorted_.end(), i); }
  std::size_t size() const { return sorted_.size(); }
  bool empty() const { return sorted_.empty(); }
  auto begin() const { return sorted_.begin(); }
  auto end() const { return sorted_.end(); }
  bool operator==(const IndexSet&) const = default;

 private:
  std::vector<std::uint32_t> sorted_;
};

struct Sidecar {
  // Top-level manifest names stored under another local name, with that name.
  std::map<std::string, std::string> rename;
  // Indices of the files received and verified.
  IndexSet complete;
  std::uint32_t total_files = 0;
  // What identifies each top-level item that this transfer made, by its manifest name: a name
  // stands for this transfer's item only while what is there is what it made.
  std::map<std::string, FileIdentity> made;

  bool operator==(const Sidecar&) const = default;
};

inline constexpr std::string_view kPartialDir = ".tarvo-partial";

// One compact JSON object: "rename", "complete" (ascending), "total_files", then "made", each
// name with its device, inode and time made.
std::string write_sidecar(const Sidecar& sidecar);
base::Result<Sidecar> read_sidecar(std::string_view text);

}  // namespace tarvo::core
