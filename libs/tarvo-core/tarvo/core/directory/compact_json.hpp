#pragma once

#include "tarvo/base/strict_json.hpp"

#include <string>

namespace tarvo::core {

// Compact JSON text; invalid UTF-8 in a text is replaced rather than thrown on.
inline std::string compact_json(const base::json::OrderedJson& j) {
  return j.dump(-1, ' ', false, base::json::OrderedJson::error_handler_t::replace);
}

}  // namespace tarvo::core
