/*
 * Serialises an event to an ordered JSON object by visiting its kind. Every object begins with a
 * type tag. The three transfer events differ only in that tag and share the snapshot fields.
 */
#include "tarvo/core/transfer/state/event.hpp"

#include "tarvo/core/directory/peer_addr_json.hpp"
#include "tarvo/core/transfer/state/decline_reason_text.hpp"

namespace tarvo::core {

namespace {

using Json = base::json::OrderedJson;

Json tagged(std::string_view type) {
  // Ordered JSON keeps insertion order, so type is always the first key.
  Json out = Json::object();
  out["type"] = type;
  return out;
}

// Used by progress, completed and failed alike, so their JSON layout stays identical.
Json with_snapshot(std::string_view type, const TransferSnapshot& snapshot) {
  Json out = tagged(type);
  append_snapshot_json(out, snapshot);
  return out;
}

struct EventJson {
  Json operator()(const Event::AddrChanged& e) const {
    Json out = tagged("addr_changed");
    out["addr"] = peer_addr_to_json(e.addr);
    return out;
  }
  Json operator()(const Event::IncomingOffer& e) const {
    Json out = tagged("incoming_offer");
    out["id"] = e.id;
    out["peer"] = e.peer;
    out["root_name"] = e.root_name;
    out["total_bytes"] = e.total_bytes;
    out["total_files"] = e.total_files;
    out["accepted"] = e.accepted;
    // The key is written in both cases, null when there is no reason, so readers can rely on it
    // being present.
    if (e.reject_reason)
      out["reject_reason"] = decline_reason_to_json(*e.reject_reason);
    else
      out["reject_reason"] = nullptr;
    return out;
  }
  Json operator()(const Event::TransferProgress& e) const {
    return with_snapshot("transfer_progress", e.snapshot);
  }
  Json operator()(const Event::TransferCompleted& e) const {
    return with_snapshot("transfer_completed", e.snapshot);
  }
  Json operator()(const Event::TransferFailed& e) const {
    return with_snapshot("transfer_failed", e.snapshot);
  }
  Json operator()(const Event::Log& e) const {
    Json out = tagged("log");
    out["level"] = e.level;
    out["message"] = e.message;
    return out;
  }
};

}  // namespace

// Every alternative of the kind variant needs an overload in EventJson, or std::visit will not
// compile.
base::json::OrderedJson event_to_json(const Event& event) {
  return std::visit(EventJson{}, event.kind);
}

}  // namespace tarvo::core
