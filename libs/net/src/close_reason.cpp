/*
 * Renders a CloseReason as text. An application close shows its code in decimal and a transport
 * error shows it in hex, each saying whether the peer or this side ended it. Kinds without a code
 * print fixed words, and a value outside the listed kinds prints "closed".
 */
#include "tarvo/net/close_reason.hpp"

#include <fmt/format.h>

namespace tarvo::net {

std::string CloseReason::to_string() const {
  switch (kind) {
    case Kind::application:
      return fmt::format("{} with code {}: {}", by_peer ? "closed by peer" : "closed", code,
                         reason);
    case Kind::transport:
      return fmt::format("{} transport error {:#x}: {}", by_peer ? "peer reported" : "local", code,
                         reason);
    case Kind::timed_out:
      return "timed out";
    case Kind::handshake_failed:
      return fmt::format("handshake failed: {}", reason);
    case Kind::endpoint_closed:
      return "endpoint closed";
    case Kind::stateless_reset:
      return "reset by peer (stateless reset)";
  }
  return "closed";
}

}  // namespace tarvo::net
