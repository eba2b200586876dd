#pragma once
// The resume records of a node's receives, as far as they are taken up: each receive that goes on
// with a record takes it up, and a record that waits for its sender (after an interruption, or
// found when the node starts) is discarded only if nobody took it up meanwhile. A record is known
// by its transfer and what identifies its destination folder, whatever path led there.

#include "tarvo/core/protocol/messages.hpp"

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

namespace tarvo::core {

struct RecordKey {
  TransferId id{};
  std::uint64_t dest_device = 0, dest_inode = 0, dest_birth_ns = 0;
  auto operator<=>(const RecordKey&) const = default;
};

class RecordClaims {
 public:
  // Takes the record up; waits while a discard of it runs. The mark of this claim.
  std::uint64_t claim(const RecordKey& key);
  // The mark of the record's last claim (0 for none).
  std::uint64_t last_claim(const RecordKey& key);
  // Runs `discard` unless the record was taken up since the claim marked `seen`; true when it ran.
  // A claim meanwhile waits for it. Call on the blocking pool.
  bool discard_unless_claimed(const RecordKey& key, std::uint64_t seen,
                              const std::function<void()>& discard);

 private:
  struct Entry {
    std::mutex mutex;
    std::uint64_t last = 0;
  };
  std::shared_ptr<Entry> entry(const RecordKey& key);

  std::mutex mutex_;
  // Node-wide, so that a mark is never given twice, also to a record forgotten and taken up again.
  std::uint64_t next_ = 0;
  std::map<RecordKey, std::shared_ptr<Entry>> entries_;
};

}  // namespace tarvo::core
