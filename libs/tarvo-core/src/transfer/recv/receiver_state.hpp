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

// Offers read, checked or waiting for the user at once on one node. Each holds its manifest in
// memory; beyond this a sender hears "busy" and asks again later.
inline constexpr std::uint32_t kMaxOpenOffers = 16;
// File streams handled at once on one connection; a sender opens four.
inline constexpr std::size_t kMaxFileStreamsPerConnection = 16;

class ReceiverState {
 public:
  // A place among the open offers, given back when dropped.
  class OfferSlot {
   public:
    explicit OfferSlot(ReceiverState* owner) : owner_(owner) {}
    OfferSlot(OfferSlot&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)) {}
    OfferSlot(const OfferSlot&) = delete;
    OfferSlot& operator=(const OfferSlot&) = delete;
    ~OfferSlot() {
      if (owner_) owner_->give_back();
    }

   private:
    ReceiverState* owner_;
  };

  explicit ReceiverState(std::uint32_t max_open_offers = kMaxOpenOffers) : max_open_(max_open_offers) {}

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
  void give_back() {
    std::lock_guard lock(mutex_);
    --open_;
  }
  std::mutex mutex_;
  std::uint32_t max_open_;
  std::uint32_t open_ = 0;
  std::multimap<TransferId, std::weak_ptr<ReceiveContext>> running_;
};

}  // namespace tarvo::core
