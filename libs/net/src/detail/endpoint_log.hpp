#pragma once

#include "tarvo/base/log.hpp"

namespace tarvo::net::detail {

// The log of the endpoint's files (sockets, admission, dials).
inline auto& endpoint_log() {
  static auto l = base::logger("tarvo_net::endpoint");
  return l;
}

}  // namespace tarvo::net::detail
