#pragma once
// Where a transfer stands: seven states, two of them with a reason, three of them final.

#include "tarvo/base/strict_json.hpp"

#include <cstdint>
#include <string>

namespace tarvo::core {

struct TransferStatus {
  enum class Kind : std::uint8_t {
    preparing,
    connecting,
    waiting_for_peer,
    active,
    completed,
    failed,
    cancelled,
  };
  Kind kind = Kind::preparing;
  // waiting_for_peer and failed: an error's outermost message; cancelled: who cancelled, when
  // it was the other side ("cancelled by the sender"), else empty.
  std::string reason;

  static TransferStatus preparing() { return {Kind::preparing, {}}; }
  static TransferStatus connecting() { return {Kind::connecting, {}}; }
  static TransferStatus waiting_for_peer(std::string r) { return {Kind::waiting_for_peer, std::move(r)}; }
  static TransferStatus active() { return {Kind::active, {}}; }
  static TransferStatus completed() { return {Kind::completed, {}}; }
  static TransferStatus failed(std::string r) { return {Kind::failed, std::move(r)}; }
  static TransferStatus cancelled(std::string by = {}) { return {Kind::cancelled, std::move(by)}; }

  // Completed, failed and cancelled: the transfer's tasks end and it is never restarted.
  bool is_terminal() const {
    return kind == Kind::completed || kind == Kind::failed || kind == Kind::cancelled;
  }
  bool has_reason() const {
    return kind == Kind::waiting_for_peer || kind == Kind::failed || (kind == Kind::cancelled && !reason.empty());
  }

  bool operator==(const TransferStatus&) const = default;
};

// The diagnostic text, such as Failed("declined"): equal statuses give equal texts, so the engine
// can key its once-per-outcome reports by it.
std::string status_text(const TransferStatus& status);

// {"state":"waiting_for_peer","reason":"..."}; "reason" only where the state has one (a cancel
// by this side has none).
base::json::OrderedJson status_to_json(const TransferStatus& status);

}  // namespace tarvo::core
