#pragma once
// What the receive task and every file handler of one accepted offer share.

#include "tarvo/base/async/async_mutex.hpp"
#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/async/waiters.hpp"
#include "tarvo/core/protocol/compact_manifest.hpp"
#include "tarvo/core/transfer/recv/peer_budget.hpp"
#include "tarvo/core/transfer/recv/record_claims.hpp"
#include "transfer/recv/receive_record.hpp"
#include "util/file_beneath.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Where the Accept of the connection that writes the files said each file resumes, for the files
// that do not start at 0: a header starts there or at 0 (the sender's retry after a verdict that
// was not ok), nowhere else.
class ResumeOffers {
 public:
  // Ascending by index.
  void reset(std::vector<std::pair<std::uint32_t, std::uint64_t>> offers) {
    std::lock_guard lock(mutex_);
    offers_ = std::move(offers);
  }
  bool allows(std::uint32_t index, std::uint64_t offset) const {
    if (offset == 0) return true;
    std::lock_guard lock(mutex_);
    auto it = find(index);
    return it != offers_.end() && it->second == offset;
  }
  // The file's part was emptied: it starts at 0 from now on.
  void withdraw(std::uint32_t index) {
    std::lock_guard lock(mutex_);
    if (auto it = find(index); it != offers_.end()) offers_.erase(it);
  }

 private:
  std::vector<std::pair<std::uint32_t, std::uint64_t>>::const_iterator find(
      std::uint32_t index) const {
    auto it = std::lower_bound(offers_.begin(), offers_.end(), index,
                               [](const auto& offer, std::uint32_t i) { return offer.first < i; });
    return it != offers_.end() && it->first == index ? it : offers_.end();
  }
  mutable std::mutex mutex_;
  std::vector<std::pair<std::uint32_t, std::uint64_t>> offers_;
};

// The folders the last verified files went to, kept open by their manifest paths: the files of one
// folder mostly arrive together, and each would open it again.
class OpenFolders {
 public:
  struct Folder {
    std::string local;  // relative to the destination
    std::shared_ptr<const DirFd> fd;
  };
  std::optional<Folder> find(std::string_view manifest_folder) const {
    std::lock_guard lock(mutex_);
    for (const auto& [key, folder] : kept_)
      if (key == manifest_folder) return folder;
    return std::nullopt;
  }
  void keep(std::string manifest_folder, Folder folder) {
    std::lock_guard lock(mutex_);
    if (kept_.size() == kKept) kept_.erase(kept_.begin());
    kept_.emplace_back(std::move(manifest_folder), std::move(folder));
  }
  void forget(std::string_view manifest_folder) {
    std::lock_guard lock(mutex_);
    std::erase_if(kept_, [&](const auto& kept) { return kept.first == manifest_folder; });
  }

 private:
  static constexpr std::size_t kKept = 4;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, Folder>> kept_;
};

struct ReceiveContext {
  std::filesystem::path dest;
  // The destination and the receiver's own folder in it, opened once at acceptance: every
  // received file is written beneath the one and put in its place beneath the other.
  DirFd dest_dir;
  DirFd partial_dir;
  std::filesystem::path sidecar_path;
  // The destination takes names that differ only in case (and the like) as one.
  bool names_fold = false;
  // The one copy of the accepted manifest, and its share of the node's bound on manifests.
  CompactManifest manifest;
  BudgetLease manifest_lease;
  // The longest record that this manifest's receive writes, and so the longest it reads (set with
  // the destination).
  std::uint64_t record_limit = std::numeric_limits<std::uint64_t>::max();
  // Held by the receive task while it prepares the destination, at Done and while it ends the
  // receive, so that two connections of the transfer never do these at once.
  base::AsyncMutex sidecar_mutex;
  ReceiveRecord record;
  // The record among the node's, and the mark of this context's claim on it.
  std::shared_ptr<RecordClaims> record_claims;
  RecordKey record_key;
  std::uint64_t claim_mark = 0;
  ResumeOffers offers;
  OpenFolders open_folders;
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

// Writes a record's base as the whole content of `path`, making its folder first (for a record
// made elsewhere than in a receive).
base::Result<void> store_sidecar(const std::filesystem::path& path, const Sidecar& sidecar);

}  // namespace tarvo::core
