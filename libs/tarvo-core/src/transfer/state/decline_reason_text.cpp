/*
 * Gives each decline reason its display text and JSON form from one table; other carries its own
 * free text in both.
 */
#include "tarvo/core/transfer/state/decline_reason_text.hpp"

#include <string_view>

namespace tarvo::core {

namespace {

struct ReasonNames {
  std::string_view display;
  std::string_view json;
};

ReasonNames names_of(DeclineReason::Kind kind) {
  using K = DeclineReason::Kind;
  switch (kind) {
    case K::not_authorized: return {"not authorized", "not_authorized"};
    case K::quota_exceeded: return {"quota exceeded", "quota_exceeded"};
    case K::too_large: return {"transfer too large", "too_large"};
    case K::declined: return {"declined", "declined"};
    case K::busy: return {"peer busy", "busy"};
    case K::other: break;
  }
  // Reached for other, or a value outside the enum; both callers handle other before asking.
  return {"", "other"};
}

}  // namespace

std::string decline_reason_text(const DeclineReason& reason) {
  if (reason.kind == DeclineReason::Kind::other) return reason.text;
  return std::string(names_of(reason.kind).display);
}

base::json::OrderedJson decline_reason_to_json(const DeclineReason& reason) {
  if (reason.kind == DeclineReason::Kind::other) {
    base::json::OrderedJson out = base::json::OrderedJson::object();
    out["other"] = reason.text;
    return out;
  }
  // A named kind is a bare JSON string such as "busy"; other is an object {"other": text}.
  return std::string(names_of(reason.kind).json);
}

}  // namespace tarvo::core
