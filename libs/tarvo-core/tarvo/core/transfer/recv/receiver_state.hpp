#pragma once
// What the receives of one node share: bounds on the offers still open, on the memory of offers
// and manifests and of file streams' buffers, each for the node and for every sending peer; and
// the accepted receives that are running, so that two connections of one transfer share one
// context.

#include "tarvo/core/protocol/messages.hpp"
#include "tarvo/core/transfer/offer_waiting.hpp"
#include "tarvo/core/transfer/recv/peer_budget.hpp"
#include "tarvo/net/trusted_peers.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

namespace tarvo::core {

struct ReceiveContext;

inline constexpr std::uint64_t kMiB = 1024 * 1024;

// What peers that the application does not trust hold between them of one of the bounds below,
// and from one source host and one source network (a /24 of IPv4, a /64 of IPv6). Keys cost
// nothing: these keep strangers from the room trusted peers need, and fresh keys from multiplying
// what one place may hold.
struct UntrustedShare {
  std::uint64_t total = 0, per_host = 0, per_network = 0;
};

// Beyond any of these a sender hears "busy" and asks again later; an offer that alone is beyond
// what its sender may hold hears "too large".
struct ReceiverLimits {
  // Offers read, checked or decided at once, from the time their first frame's length arrives. A
  // connection that says nothing holds none.
  std::uint32_t open_offers = 16;
  std::uint32_t open_offers_per_peer = 4;
  // Offers waiting for the user's answer, apart from the open ones, and their manifests, which
  // count here instead of among the manifests while they wait: an unanswered sender fills these,
  // never the places of the offers being decided nor the room of the receives that run.
  std::uint32_t waiting_offers = 64;
  std::uint32_t waiting_offers_per_peer = 32;
  std::uint64_t waiting_offer_bytes = 256 * kMiB;
  std::uint64_t waiting_offer_bytes_per_peer = 192 * kMiB;
  // The bytes of offer frames as they arrive, and the memory their check takes while they are
  // decoded: a peer's share holds the largest frame of an offer of millions of files with its check.
  std::uint64_t offer_bytes = 256 * kMiB;
  std::uint64_t offer_bytes_per_peer = 192 * kMiB;
  // Decoded manifests, from the offer's check to the end of its receive, with what a receive keeps
  // per top-level item and per file.
  std::uint64_t manifest_bytes = 512 * kMiB;
  std::uint64_t manifest_bytes_per_peer = 256 * kMiB;
  // The buffers of file streams beyond the small one each stream always has. Beyond this a stream
  // goes on with smaller pieces and no read-ahead.
  std::uint64_t stream_buffer_bytes = 128 * kMiB;

  // The parts of the bounds above that untrusted peers share. A node that trusts nobody (one
  // without the application) serves every sender within these: a host's share holds four offers
  // being read at once, or one offer of half a million files.
  struct Untrusted {
    UntrustedShare open_offers{8, 4, 6};
    UntrustedShare waiting_offers{16, 8, 12};
    UntrustedShare waiting_offer_bytes{64 * kMiB, 32 * kMiB, 48 * kMiB};
    UntrustedShare offer_bytes{64 * kMiB, 32 * kMiB, 48 * kMiB};
    UntrustedShare manifest_bytes{128 * kMiB, 64 * kMiB, 96 * kMiB};
  } untrusted;
};

// File streams handled at once on one connection; this program's sender opens thirty-two (and
// each may open its next one while the handler of its last is still ending, after the verdict), a
// sender built to the protocol four.
inline constexpr std::size_t kMaxFileStreamsPerConnection = 64;

class ReceiverState {
 public:
  explicit ReceiverState(ReceiverLimits limits = {});

  // A place among the open offers, given back when dropped; nothing when the node, the peer, or
  // for an untrusted peer its host or network, has its most open offers.
  std::optional<BudgetLease> try_open_offer(const BudgetHolder& who);
  // Leases, empty at first, on the memory of offer frames and of manifests. A receive's context
  // carries the bound on its streams' buffers.
  BudgetLease offer_bytes(const BudgetHolder& who) { return {offer_bytes_, who}; }
  BudgetLease manifest_bytes(const BudgetHolder& who) { return {manifest_bytes_, who}; }
  // The most that one offer of `who` may hold of offer frames and of manifests.
  std::uint64_t most_offer_bytes(const BudgetHolder& who) const {
    return offer_bytes_->most_for(who);
  }
  std::uint64_t most_manifest_bytes(const BudgetHolder& who) const {
    return manifest_bytes_->most_for(who);
  }
  const ReceiverLimits& limits() const { return limits_; }

  // The context of a running receive of this transfer into this folder, or a new one (its
  // destination not opened yet) that later receives of the transfer then share.
  std::shared_ptr<ReceiveContext> context_for(const TransferId& id, const std::filesystem::path& dest,
                                              const net::EndpointId& peer);

 private:
  friend class OfferSlot;
  const ReceiverLimits limits_;
  std::shared_ptr<PeerBudget> open_offers_, waiting_offers_, waiting_bytes_, offer_bytes_, manifest_bytes_,
      stream_buffers_;
  std::mutex mutex_;
  std::multimap<TransferId, std::weak_ptr<ReceiveContext>> running_;
};

// An offer's place among the open offers with its manifest's share, or among the waiting ones
// once its decision waits for the user; given back when dropped. Whether its sender is trusted is
// asked again when it starts to wait: the decision may have come to trust it.
class OfferSlot final : public OfferWaiting {
 public:
  OfferSlot(ReceiverState& receiver, BudgetLease open, BudgetLease manifest,
            std::shared_ptr<const net::TrustedPeers> trusted)
      : receiver_(receiver),
        open_(std::move(open)),
        manifest_(std::move(manifest)),
        trusted_(std::move(trusted)) {}

  bool wait_for_answer() override;
  // The manifest's share, when the offer did not wait: one that waited has given it up and takes
  // it again once answered.
  BudgetLease take_manifest_share() { return std::move(manifest_); }

 private:
  ReceiverState& receiver_;
  BudgetLease open_, manifest_, waiting_, waiting_bytes_;
  std::shared_ptr<const net::TrustedPeers> trusted_;
};

}  // namespace tarvo::core
