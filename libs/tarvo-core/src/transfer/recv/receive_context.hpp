#pragma once
// What the receive task and every file handler of one accepted offer share.

#include "protocol/messages.hpp"
#include "tarvo/base/async/async_mutex.hpp"
#include "transfer/recv/sidecar.hpp"
#include "util/file_beneath.hpp"

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

namespace tarvo::core {

// The file indices that a handler is writing right now: one handler per file at a time.
class FileClaims {
 public:
  class Claim {
   public:
    Claim(FileClaims* owner, std::uint32_t index) : owner_(owner), index_(index) {}
    Claim(Claim&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), index_(o.index_) {}
    Claim(const Claim&) = delete;
    Claim& operator=(const Claim&) = delete;
    ~Claim() {
      if (owner_) owner_->release(index_);
    }

   private:
    FileClaims* owner_;
    std::uint32_t index_;
  };

  // Nothing when another handler holds the index.
  std::optional<Claim> try_claim(std::uint32_t index) {
    std::lock_guard lock(mutex_);
    if (!busy_.insert(index).second) return std::nullopt;
    return Claim(this, index);
  }

 private:
  void release(std::uint32_t index) {
    std::lock_guard lock(mutex_);
    busy_.erase(index);
  }
  std::mutex mutex_;
  std::set<std::uint32_t> busy_;
};

struct ReceiveContext {
  std::filesystem::path dest;
  // The destination, opened once at acceptance: every received file is opened beneath it.
  DirFd dest_dir;
  std::filesystem::path sidecar_path;
  Manifest manifest;
  // Held by every reader or writer of `sidecar` and by every write of the sidecar file.
  base::AsyncMutex sidecar_mutex;
  Sidecar sidecar;
  FileClaims claims;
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
// old content is replaced in one rename, never torn.
base::Result<void> store_sidecar(const ReceiveContext& ctx);
base::Result<void> store_sidecar(const std::filesystem::path& path, const Sidecar& sidecar);

// Removes the sidecar file, and its folder when nothing else is in it; failures are ignored.
void remove_sidecar(const ReceiveContext& ctx);

}  // namespace tarvo::core
