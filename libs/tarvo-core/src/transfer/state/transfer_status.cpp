/*
 * Maps each TransferStatus kind to two names: a CamelCase one for display text and a snake_case
 * one for JSON. Each form adds the reason where one is set.
 */
#include "tarvo/core/transfer/state/transfer_status.hpp"

#include <string_view>

namespace tarvo::core {

namespace {

struct StatusNames {
  std::string_view variant;
  std::string_view state;
};

StatusNames names_of(TransferStatus::Kind kind) {
  using K = TransferStatus::Kind;
  switch (kind) {
    case K::preparing: return {"Preparing", "preparing"};
    case K::connecting: return {"Connecting", "connecting"};
    case K::waiting_for_peer: return {"WaitingForPeer", "waiting_for_peer"};
    case K::active: return {"Active", "active"};
    case K::completed: return {"Completed", "completed"};
    case K::failed: return {"Failed", "failed"};
    case K::cancelled: return {"Cancelled", "cancelled"};
  }
  // Reached only for a value outside the listed kinds, which falls back to the preparing names.
  return {"Preparing", "preparing"};
}

}  // namespace

std::string status_text(const TransferStatus& status) {
  auto variant = names_of(status.kind).variant;
  if (!status.has_reason()) return std::string(variant);
  // For example, failed with reason "disk full" yields Failed("disk full"), and with no reason
  // yields just Failed.
  return fmt::format("{}(\"{}\")", variant, status.reason);
}

base::json::OrderedJson status_to_json(const TransferStatus& status) {
  base::json::OrderedJson out = base::json::OrderedJson::object();
  out["state"] = names_of(status.kind).state;
  if (status.has_reason()) out["reason"] = status.reason;
  return out;
}

}  // namespace tarvo::core
