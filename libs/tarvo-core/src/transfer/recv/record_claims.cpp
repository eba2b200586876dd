#include "tarvo/core/transfer/recv/record_claims.hpp"

namespace tarvo::core {

std::shared_ptr<RecordClaims::Entry> RecordClaims::entry(const RecordKey& key) {
  std::lock_guard lock(mutex_);
  auto& e = entries_[key];
  if (!e) e = std::make_shared<Entry>();
  return e;
}

std::uint64_t RecordClaims::claim(const RecordKey& key) {
  for (;;) {
    auto e = entry(key);
    std::lock_guard held(e->mutex);
    std::lock_guard lock(mutex_);
    // Discarded while this waited: the record is gone, and the claim goes to its new entry.
    if (auto it = entries_.find(key); it == entries_.end() || it->second != e) continue;
    e->last = ++next_;
    return e->last;
  }
}

std::uint64_t RecordClaims::last_claim(const RecordKey& key) {
  auto e = entry(key);
  std::lock_guard held(e->mutex);
  return e->last;
}

bool RecordClaims::discard_unless_claimed(const RecordKey& key, std::uint64_t seen,
                                          const std::function<void()>& discard) {
  auto e = entry(key);
  std::lock_guard held(e->mutex);
  if (e->last != seen) return false;
  discard();
  // Gone with the record: a later claim starts a new entry, with a mark never given before.
  std::lock_guard lock(mutex_);
  if (auto it = entries_.find(key); it != entries_.end() && it->second == e) entries_.erase(it);
  return true;
}

}  // namespace tarvo::core
