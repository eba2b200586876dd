#pragma once
// What the transfer layer tells the engine, over the engine event channel (bounded to 512).
// TransferProgress and Log are offered with try_send and dropped when the channel is full or
// closed; the other kinds wait for room with send.

#include "tarvo/base/async/channel.hpp"
#include "tarvo/base/strict_json.hpp"
#include "tarvo/core/protocol/messages.hpp"
#include "tarvo/core/transfer/state/transfer_snapshot.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace tarvo::core {

struct Event {
  // The node's own address record changed.
  struct AddrChanged {
    net::PeerAddr addr;
    bool operator==(const AddrChanged&) const = default;
  };
  // The outcome of an offer decision on the receiving side.
  struct IncomingOffer {
    std::string id;    // transfer id text
    std::string peer;  // sender's endpoint id text
    std::string root_name;
    std::uint64_t total_bytes = 0;
    std::uint32_t total_files = 0;
    bool accepted = false;
    std::optional<DeclineReason> reject_reason;
    bool operator==(const IncomingOffer&) const = default;
  };
  struct TransferProgress {
    TransferSnapshot snapshot;
    bool operator==(const TransferProgress&) const = default;
  };
  struct TransferCompleted {
    TransferSnapshot snapshot;
    bool operator==(const TransferCompleted&) const = default;
  };
  // Also a cancelled transfer: its status says so.
  struct TransferFailed {
    TransferSnapshot snapshot;
    bool operator==(const TransferFailed&) const = default;
  };
  struct Log {
    std::string level;  // "debug", ...
    std::string message;
    bool operator==(const Log&) const = default;
  };

  using Kind =
      std::variant<AddrChanged, IncomingOffer, TransferProgress, TransferCompleted, TransferFailed, Log>;
  Kind kind;

  bool operator==(const Event&) const = default;
};

inline constexpr std::size_t kEventChannelCapacity = 512;
using EventSender = base::Sender<Event>;
using EventReceiver = base::Receiver<Event>;

// An object whose first key "type" names the kind ("transfer_progress", ...), its fields after it.
base::json::OrderedJson event_to_json(const Event& event);

}  // namespace tarvo::core
