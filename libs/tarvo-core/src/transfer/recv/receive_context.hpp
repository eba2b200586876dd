#pragma once
// What the receive task and every file handler of one accepted offer share.

#include "tarvo/base/async/async_mutex.hpp"
#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/async/waiters.hpp"
#include "tarvo/core/protocol/compact_manifest.hpp"
#include "tarvo/core/transfer/recv/peer_budget.hpp"
#include "transfer/recv/sidecar.hpp"
#include "util/file_beneath.hpp"

#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace tarvo::core {

// The file indices that a handler is writing right now: one handler per file at a time.
class FileClaims {
  struct State {
    std::mutex mutex;
    std::set<std::uint32_t> busy;
    base::detail::Waiters waiters;
  };

 public:
  class Claim {
   public:
    Claim(std::shared_ptr<State> s, std::uint32_t index) : s_(std::move(s)), index_(index) {}
    Claim(Claim&& o) noexcept = default;
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      if (!s_) return;
      std::lock_guard lock(s_->mutex);
      s_->busy.erase(index_);
      s_->waiters.wake_all();
    }

   private:
    std::shared_ptr<State> s_;
    std::uint32_t index_;
  };

  // Nothing when another handler holds the index.
  std::optional<Claim> try_claim(std::uint32_t index) {
    std::lock_guard lock(s_->mutex);
    if (!s_->busy.insert(index).second) return std::nullopt;
    return Claim(s_, index);
  }

  // Completes once no handler holds a file.
  base::Task<void> idle() {
    auto s = s_;
    co_await s->waiters.park(s, s->mutex, [&] { return s->busy.empty(); });
  }

 private:
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The sidecar file is written at most once per this interval while files are verified, and
// whenever a file phase ends without completing; rewriting it after every file made receiving
// many small files quadratic. A file verified but not yet listed in the file is verified again
// after a crash: its bytes are on disk, so the resume point is its whole length and only its
// digest crosses the network again.
inline constexpr base::Clock::duration kSidecarSaveInterval = std::chrono::seconds(1);

struct ReceiveContext {
  std::filesystem::path dest;
  // The destination, opened once at acceptance: every received file is opened beneath it.
  DirFd dest_dir;
  std::filesystem::path sidecar_path;
  // The destination takes names that differ only in case (and the like) as one.
  bool names_fold = false;
  // The one copy of the accepted manifest, and its share of the node's bound on manifests.
  CompactManifest manifest;
  BudgetLease manifest_lease;
  // The longest sidecar file that this manifest's receive writes, and so the longest it reads
  // (set with the destination).
  std::uint64_t sidecar_limit = std::numeric_limits<std::uint64_t>::max();
  // Held by every reader or writer of `sidecar` and by every write of the sidecar file.
  base::AsyncMutex sidecar_mutex;
  Sidecar sidecar;
  // Verified files and made items in `sidecar` that its file does not hold yet, and when a
  // verified file was last written to it (both under sidecar_mutex): see `record_verified`.
  std::uint32_t unsaved_files = 0;
  std::optional<base::Clock::time_point> saved_at;
  base::Clock::duration save_interval = kSidecarSaveInterval;
  FileClaims claims;
  // Set once the receive waits for its sender: a returning sender gets a context of its own,
  // whose names are checked anew against what stands in the destination by then.
  std::atomic<bool> retired{false};
  // The node's bound on file streams' buffers, and the sender it counts them for.
  std::shared_ptr<PeerBudget> stream_budget;
  net::EndpointId peer;

  // Makes the caller's connection the one that writes the files: the token of the connection
  // before it fires, and the new one fires when a later connection takes over in turn.
  base::CancellationToken take_over() {
    std::lock_guard lock(takeover_mutex_);
    superseded_.cancel();
    superseded_ = base::CancellationToken();
    return superseded_;
  }

 private:
  std::mutex takeover_mutex_;
  base::CancellationToken superseded_;
};

// dest/.tarvo-partial/{transfer id}.json
std::filesystem::path sidecar_path_for(const std::filesystem::path& dest, const TransferId& id);

// The sidecar file as found: missing, there but not a record for this manifest, or read.
struct StoredSidecar {
  enum class State { missing, unreadable, read } state = State::missing;
  Sidecar record;
};
StoredSidecar load_sidecar(const ReceiveContext& ctx, std::uint32_t total_files);

// Writes the record as the whole new content of the sidecar file, making its folder first; the
// old content is replaced in one rename, never torn. A record longer than the context's limit,
// which the receive would not read back, is not written.
base::Result<void> store_sidecar(const ReceiveContext& ctx);
base::Result<void> store_sidecar(const std::filesystem::path& path, const Sidecar& sidecar);

// The longest sidecar file of a receive of these top-level items and files: every item renamed
// and recorded as made, every file complete, every name escaped in its longest form.
std::uint64_t sidecar_limit_for(std::span<const std::string_view> top_level_names, std::uint32_t files);

// Notes what identifies a top-level item that this receive made; it goes to the sidecar file with
// its next write. Call under sidecar_mutex.
void record_made(ReceiveContext& ctx, std::string_view name, const FileIdentity& identity);

// Adds a verified file to the record; true when the sidecar file is due to be written now: for the
// first verified file, then once `save_interval` has passed since the last write.
// Call under sidecar_mutex.
bool record_verified(ReceiveContext& ctx, std::uint32_t index, base::Clock::time_point now);
// Writes the sidecar file when it lacks verified files, and notes that it has them all. Call
// under sidecar_mutex, on the blocking pool.
base::Result<void> save_sidecar(ReceiveContext& ctx, base::Clock::time_point now);

// Removes the sidecar file, and its folder when nothing else is in it; failures are ignored.
void remove_sidecar(const ReceiveContext& ctx);
// The same for the record `name` of the destination open as `dest_dir`.
void remove_sidecar(const DirFd& dest_dir, const std::string& name);

}  // namespace tarvo::core
