#pragma once
// What the receives of one node share: a bound on offers still open, and the accepted receives
// that are running, so that two connections of one transfer share one context.

#include "protocol/messages.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvo::core {

struct ReceiveContext;

// Offers read, checked or waiting for the user at once on one node, and the frame bytes they may
// hold between them (one offer of the largest frame). Each holds its manifest in memory; beyond
// either bound a sender hears "busy" and asks again later.
inline constexpr std::uint32_t kMaxOpenOffers = 16;
inline constexpr std::uint64_t kMaxOpenOfferBytes = 64u * 1024 * 1024;
// File streams handled at once on one connection; this program's sender opens thirty-two (and
// each may open its next one while the handler of its last is still ending, after the verdict), a
// sender built to the protocol four.
inline constexpr std::size_t kMaxFileStreamsPerConnection = 64;

class ReceiverState {
 public:
  // A place among the open offers, given back when dropped.
  class OfferSlot {
   public:
    explicit OfferSlot(ReceiverState* owner) : owner_(owner) {}
    OfferSlot(OfferSlot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), bytes_(o.bytes_) {}
    OfferSlot(const OfferSlot&) = delete;
    OfferSlot& operator=(const OfferSlot&) = delete;
    ~OfferSlot() {
      if (owner_) owner_->give_back(bytes_);
    }

    // Takes room for an offer frame of this length; false when the node has none left.
    bool admit(std::uint64_t bytes) {
      if (!owner_->take_bytes(bytes)) return false;
      bytes_ += bytes;
      return true;
    }

   private:
    ReceiverState* owner_;
    std::uint64_t bytes_ = 0;
  };

  explicit ReceiverState(std::uint32_t max_open_offers = kMaxOpenOffers,
                         std::uint64_t max_open_bytes = kMaxOpenOfferBytes)
      : max_open_(max_open_offers), max_bytes_(max_open_bytes) {}

  // Nothing when the node already has its most open offers.
  std::optional<OfferSlot> try_open_offer() {
    std::lock_guard lock(mutex_);
    if (open_ >= max_open_) return std::nullopt;
    ++open_;
    return OfferSlot(this);
  }

  // The context of a running receive of this transfer into this folder, or a new one (its
  // destination not opened yet) that later receives of the transfer then share.
  std::shared_ptr<ReceiveContext> context_for(const TransferId& id, const std::filesystem::path& dest);

 private:
  bool take_bytes(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (bytes > max_bytes_ - open_bytes_) return false;
    open_bytes_ += bytes;
    return true;
  }
  void give_back(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    --open_;
    open_bytes_ -= bytes;
  }
  std::mutex mutex_;
  std::uint32_t max_open_;
  std::uint64_t max_bytes_;
  std::uint32_t open_ = 0;
  std::uint64_t open_bytes_ = 0;
  std::multimap<TransferId, std::weak_ptr<ReceiveContext>> running_;
};

}  // namespace tarvo::core
