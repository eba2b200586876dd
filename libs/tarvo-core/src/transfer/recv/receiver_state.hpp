#pragma once
// What the receives of one node share: a bound on offers still open, and the accepted receives
// that are running, so that two connections of one transfer share one context.

#include "protocol/messages.hpp"
#include "transfer/offer_waiting.hpp"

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
// Offers waiting for the user's answer, and their frame bytes, apart from the open ones: an
// unanswered sender fills these, never the places of the offers being decided.
inline constexpr std::uint32_t kMaxWaitingOffers = 64;
inline constexpr std::uint64_t kMaxWaitingOfferBytes = 64u * 1024 * 1024;
// File streams handled at once on one connection; this program's sender opens thirty-two (and
// each may open its next one while the handler of its last is still ending, after the verdict), a
// sender built to the protocol four.
inline constexpr std::size_t kMaxFileStreamsPerConnection = 64;

class ReceiverState {
 public:
  // A place among the open offers, or among the waiting ones once its decision waits for the
  // user; given back when dropped.
  class OfferSlot final : public OfferWaiting {
   public:
    explicit OfferSlot(ReceiverState* owner) : owner_(owner) {}
    OfferSlot(OfferSlot&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), bytes_(o.bytes_), waiting_(o.waiting_) {}
    OfferSlot(const OfferSlot&) = delete;
    OfferSlot& operator=(const OfferSlot&) = delete;
    ~OfferSlot() override {
      if (owner_) owner_->give_back(bytes_, waiting_);
    }

    // Takes room for an offer frame of this length; false when the node has none left.
    bool admit(std::uint64_t bytes) {
      if (!owner_->take_bytes(bytes)) return false;
      bytes_ += bytes;
      return true;
    }

    bool wait_for_answer() override {
      if (!waiting_) waiting_ = owner_->move_to_waiting(bytes_);
      return waiting_;
    }

   private:
    ReceiverState* owner_;
    std::uint64_t bytes_ = 0;
    bool waiting_ = false;
  };

  explicit ReceiverState(std::uint32_t max_open_offers = kMaxOpenOffers,
                         std::uint64_t max_open_bytes = kMaxOpenOfferBytes,
                         std::uint32_t max_waiting_offers = kMaxWaitingOffers,
                         std::uint64_t max_waiting_bytes = kMaxWaitingOfferBytes)
      : max_open_(max_open_offers),
        max_bytes_(max_open_bytes),
        max_waiting_(max_waiting_offers),
        max_waiting_bytes_(max_waiting_bytes) {}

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
  // An open offer's place and bytes become a waiting offer's, when there is room for it.
  bool move_to_waiting(std::uint64_t bytes) {
    std::lock_guard lock(mutex_);
    if (waiting_ >= max_waiting_ || bytes > max_waiting_bytes_ - waiting_bytes_) return false;
    --open_;
    open_bytes_ -= bytes;
    ++waiting_;
    waiting_bytes_ += bytes;
    return true;
  }
  void give_back(std::uint64_t bytes, bool waiting) {
    std::lock_guard lock(mutex_);
    if (waiting) {
      --waiting_;
      waiting_bytes_ -= bytes;
    } else {
      --open_;
      open_bytes_ -= bytes;
    }
  }
  std::mutex mutex_;
  std::uint32_t max_open_;
  std::uint64_t max_bytes_;
  std::uint32_t max_waiting_;
  std::uint64_t max_waiting_bytes_;
  std::uint32_t open_ = 0;
  std::uint64_t open_bytes_ = 0;
  std::uint32_t waiting_ = 0;
  std::uint64_t waiting_bytes_ = 0;
  std::multimap<TransferId, std::weak_ptr<ReceiveContext>> running_;
};

}  // namespace tarvo::core
