#pragma once
// The resume record of one receive, kept for everyone who reads or changes it: the base
// `{id}.json` in the receiver's own folder and beside it `{id}.journal`, the changes since the base
// was written, one short line each, read back in order. Keeping it costs what changed: a change is
// one appended line, and the base is written anew only once the journal has grown past it (or past
// a floor), so whole writes are bounded by what was appended, whatever a sender does.

#include "tarvo/core/transfer/recv/record_claims.hpp"
#include "transfer/recv/sidecar.hpp"
#include "util/file.hpp"
#include "util/file_beneath.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::core {

// A journal grows to this at least before it is folded into a new base.
inline constexpr std::uint64_t kJournalFloor = 64 * 1024;

// The longest record (base and journal together) of a receive of these top-level items and files:
// every item renamed and made, every file complete and placed, every name escaped in its longest
// form; and a journal as long as that base, or the floor, with one change more.
std::uint64_t record_limit_for(std::span<const std::string_view> top_level_names,
                               std::uint32_t files);

// The file names of a transfer's record and of its unfinished files in the receiver's folder.
std::string record_base_name(std::string_view id_hex);
std::string record_journal_name(std::string_view id_hex);

// Safe to use from any thread; the calls that touch the disk belong on the blocking pool.
class ReceiveRecord {
 public:
  enum class Opened { missing, unreadable, read };

  // The record of transfer `id_hex` in the receiver's folder: read when its base is there, it and
  // the journal together within `limit`, and for `total_files` files. A journal cut short by a
  // crash loses its last line, and goes on from the lines read whole.
  Opened open(const DirFd& partial, std::string id_hex, std::uint64_t limit,
              std::uint32_t total_files);
  // Begins a new record (after `open` found none to go on from): the base written, the journal
  // empty.
  base::Result<void> start(Sidecar fresh);

  // What the record holds, under its lock: for a short read, or for changes through `Changes`.
  class Changes {
   public:
    const Sidecar& record() const { return s_; }
    // Applies the change now; it is written with the others when the call returns.
    void add(JournalEntry entry);
    // Applies the change in memory alone (for a record about to be removed).
    void apply(const JournalEntry& entry) { apply_journal_entry(s_, entry); }
    // The top-level folders found or made this transfer's since the record was opened.
    bool claimed(std::string_view name) const { return claimed_.contains(name); }
    void note_claimed(std::string_view name) { claimed_.emplace(name); }
    void forget_claimed(std::string_view name) {
      if (auto it = claimed_.find(name); it != claimed_.end()) claimed_.erase(it);
    }

   private:
    friend class ReceiveRecord;
    Changes(Sidecar& s, std::string& lines, std::set<std::string, std::less<>>& claimed)
        : s_(s), lines_(lines), claimed_(claimed) {}
    Sidecar& s_;
    std::string& lines_;
    std::set<std::string, std::less<>>& claimed_;
  };
  template <typename F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(static_cast<const Sidecar&>(s_));
  }
  // Runs `f` under the lock, then appends what it added to the journal (folding the journal into
  // a new base when it has grown enough). `f` returns a Result.
  template <typename F>
  auto change(F&& f) -> decltype(f(std::declval<Changes&>())) {
    std::lock_guard lock(mutex_);
    std::string lines;
    Changes changes(s_, lines, claimed_);
    auto out = f(changes);
    if (lines.empty() || discarded_) return out;
    auto written = append_locked(lines);
    if (!written.ok()) return std::move(written).error();
    return out;
  }

  bool is_complete(std::uint32_t index) const;
  // Only these of the recorded files still count as complete (an Accept found the others no longer
  // whole); not written: the next Accept finds the same.
  void keep_complete(IndexSet still_whole);

  // The top-level folders this transfer made, by local name, with what identifies them.
  std::vector<std::pair<std::string, FileIdentity>> made_folders() const;

  // The record's files are removed: at the end of a receive (its files done, or discarded). From
  // then on changes are kept in memory alone.
  void remove();

  const std::string& id_hex() const { return id_hex_; }
  // The record's size on disk, base and journal, for tests and figures.
  std::uint64_t base_bytes() const;
  std::uint64_t journal_bytes() const;

 private:
  base::Result<void> append_locked(std::string_view lines);
  base::Result<void> write_base_locked();

  mutable std::mutex mutex_;
  Sidecar s_;
  DirFd partial_;
  std::string id_hex_;
  std::uint64_t limit_ = 0;
  std::optional<File> journal_;
  std::uint64_t base_bytes_ = 0, journal_bytes_ = 0;
  bool discarded_ = false;
  std::set<std::string, std::less<>> claimed_;
};

// The record of transfer `id_hex` in the destination open as `dest_dir`, among the node's.
base::Result<RecordKey> record_key_for(const DirFd& dest_dir, std::string_view id_hex);

// Reads a record with nothing else known about it: base and journal, at most `limit` bytes.
base::Result<Sidecar> read_record_files(const DirFd& partial, std::string_view id_hex,
                                        std::uint64_t limit);

}  // namespace tarvo::core
