#pragma once
// The resume record of a receive, kept as `.tarvo-partial/{transfer id}.json` in the destination,
// with the changes since it was written in `{transfer id}.journal` beside it.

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

// File indices as one sorted vector: files mostly complete in order, so inserts land at or near
// the end.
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
  // Indices of the files received, verified and in their place.
  IndexSet complete;
  std::uint32_t total_files = 0;
  // What identifies each top-level folder that this transfer made, by its manifest name: a name
  // stands for this transfer's folder only while what is there is what it made. (Records of an
  // earlier version list top-level files too; those never pass for a folder.)
  std::map<std::string, FileIdentity> made;
  // Verified files that found their name taken by something the transfer did not put there, with
  // the name they were given instead in the same folder.
  std::map<std::uint32_t, std::string> placed;

  bool operator==(const Sidecar&) const = default;
};

inline constexpr std::string_view kPartialDir = ".tarvo-partial";

// One compact JSON object: "rename", "complete" (ascending), "total_files", then "made", each
// name with its device, inode and time made, and "placed", by index.
std::string write_sidecar(const Sidecar& sidecar);
base::Result<Sidecar> read_sidecar(std::string_view text);

// One change to a record, as one line of its journal.
struct JournalEntry {
  enum class Kind { complete, rename, made, placed } kind = Kind::complete;
  std::uint32_t index = 0;  // complete, placed
  std::string name;         // rename, made: the manifest's top-level name
  std::string local;        // rename, placed: the local name (placed: none for the file's own)
  FileIdentity identity;    // made
};
void append_journal_entry(std::string& out, const JournalEntry& entry);
void apply_journal_entry(Sidecar& sidecar, const JournalEntry& entry);

// Applies the journal's entries in order; the bytes of the entries read whole. A line that is not
// an entry (the tail of a write cut short) ends the journal there.
std::size_t replay_journal(Sidecar& sidecar, std::string_view journal);

}  // namespace tarvo::core
