#pragma once
// The text forms of a receiver's decline reason.

#include "tarvo/base/strict_json.hpp"
#include "tarvo/core/protocol/messages.hpp"

#include <string>

namespace tarvo::core {

// What a user reads: "peer busy", "transfer too large", ...; `other` is its own text.
std::string decline_reason_text(const DeclineReason& reason);

// A bare string such as "busy"; `other` is {"other": text}.
base::json::OrderedJson decline_reason_to_json(const DeclineReason& reason);

}  // namespace tarvo::core
