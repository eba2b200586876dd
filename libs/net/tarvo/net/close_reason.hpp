#pragma once
// Why a connection ended.

#include <cstdint>
#include <string>

namespace tarvo::net {

struct CloseReason {
  enum class Kind {
    application,        // an application close with `code` and `reason`
    transport,          // a QUIC transport error `code` (a TLS alert, a protocol fault)
    timed_out,          // no packet within the idle time-out
    handshake_failed,   // the handshake failed or timed out; `reason` says why
    endpoint_closed,    // the local endpoint shut down
    stateless_reset,    // the peer no longer knows the connection (it restarted or forgot it)
  };
  Kind kind = Kind::application;
  bool by_peer = false;  // the remote side sent the close
  std::uint64_t code = 0;
  std::string reason;

  bool operator==(const CloseReason&) const = default;
  // "closed by peer: 3 retry", "timed out", ...
  std::string to_string() const;
};

}  // namespace tarvo::net
