#include "transfer/recv/path_key_set.hpp"

#include <sodium.h>

#include <array>
#include <cstring>

namespace tarvo::core {
namespace {

constexpr std::uint64_t kKindBits = 3;
constexpr std::size_t kFirstSlots = 1024;

// The slot's form of a hash: its kind in the low bits, never 0 (an empty slot).
std::uint64_t slot_hash(std::uint64_t hash) {
  hash &= ~kKindBits;
  return hash == 0 ? kKindBits + 1 : hash;
}

}  // namespace

PathKeySet::PathKeySet(std::function<bool(std::size_t)> room) : room_(std::move(room)) {
  static const int ready = sodium_init();
  (void)ready;
  // A key of its own: a sender cannot aim for hashes that meet.
  randombytes_buf(key_, sizeof key_);
}

std::uint64_t PathKeySet::extend(std::uint64_t parent, std::string_view component_key) const {
  // The parent's hash, then the component's key: one call per component however deep the path.
  std::array<unsigned char, 512> small;
  std::vector<unsigned char> large;
  const std::size_t n = sizeof parent + component_key.size();
  unsigned char* in = small.data();
  if (n > small.size()) {
    large.resize(n);
    in = large.data();
  }
  std::memcpy(in, &parent, sizeof parent);
  std::memcpy(in + sizeof parent, component_key.data(), component_key.size());
  std::uint64_t out;
  crypto_shorthash(reinterpret_cast<unsigned char*>(&out), in, n, key_);
  return out;
}

void PathKeySet::expect(std::size_t keys) {
  std::size_t size = std::max<std::size_t>(kFirstSlots, slots_.size());
  while (10 * (count_ + keys) > 7 * size) size *= 2;
  if (size > slots_.size()) (void)grow_to(size);
}

bool PathKeySet::grow_to(std::size_t size) {
  if (room_ && !room_((size - slots_.size()) * sizeof(std::uint64_t))) return false;
  std::vector<std::uint64_t> bigger(size, 0);
  const std::size_t mask = size - 1;
  for (auto s : slots_) {
    if (s == 0) continue;
    std::size_t at = static_cast<std::size_t>(s >> 2) & mask;
    while (bigger[at] != 0) at = (at + 1) & mask;
    bigger[at] = s;
  }
  slots_ = std::move(bigger);
  return true;
}

PathKeySet::Added PathKeySet::add(std::uint64_t hash, Kind kind) {
  // At most seven tenths full, so that a probe stays short.
  if (10 * (count_ + 1) > 7 * slots_.size() && !grow_to(slots_.empty() ? kFirstSlots : 2 * slots_.size()))
    return {false, std::nullopt};
  const std::uint64_t h = slot_hash(hash);
  const std::size_t mask = slots_.size() - 1;
  for (std::size_t at = static_cast<std::size_t>(h >> 2) & mask;; at = (at + 1) & mask) {
    auto& slot = slots_[at];
    if (slot == 0) {
      slot = h | static_cast<std::uint64_t>(kind);
      ++count_;
      return {};
    }
    if ((slot & ~kKindBits) != h) continue;
    const auto found = static_cast<Kind>(slot & kKindBits);
    if (found == Kind::implied_folder && kind == Kind::folder) slot = h | static_cast<std::uint64_t>(Kind::folder);
    return {true, found};
  }
}

}  // namespace tarvo::core
