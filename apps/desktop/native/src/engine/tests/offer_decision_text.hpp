#pragma once
// The outcome of an offer decision as one comparable string.

#include "engine/offer_decision.hpp"
#include "tarvo/core/transfer/state/decline_reason_text.hpp"

#include <string>

namespace tarvo::desktop::testing {

// "accept {folder}" or the decline's JSON form.
inline std::string decision_text(const core::OfferDecision& d) {
  if (auto* a = std::get_if<core::OfferDecision::Accept>(&d.choice)) return "accept " + a->dest.string();
  return core::decline_reason_to_json(std::get<core::OfferDecision::Decline>(d.choice).reason).dump();
}

inline const std::string kNotAuthorized = R"("not_authorized")";

}  // namespace tarvo::desktop::testing
