#pragma once
// The QUIC transport limits an endpoint gives every connection.

#include "tarvo/base/error.hpp"

#include <chrono>
#include <cstdint>
#include <optional>

namespace tarvo::net {

// The maximum idle time of a connection in the protocol's millisecond form; zero means none.
class IdleTimeout {
 public:
  // Largest value the transport parameter (a 62-bit varint of milliseconds) can carry that also
  // fits the nanosecond clock of the QUIC stack.
  static constexpr std::uint64_t kMaxMillis = 18'446'744'073'709ull;

  IdleTimeout() = default;

  // "idle timeout out of range" when the duration is negative or does not fit.
  template <typename Rep, typename Period>
  static base::Result<IdleTimeout> from(std::chrono::duration<Rep, Period> d) {
    const std::chrono::duration<long double, std::milli> ms = d;
    if (ms.count() < 0 || ms.count() > static_cast<long double>(kMaxMillis))
      return base::Error("idle timeout out of range");
    return IdleTimeout(static_cast<std::uint64_t>(ms.count()));
  }

  std::uint64_t millis() const { return millis_; }

 private:
  explicit IdleTimeout(std::uint64_t ms) : millis_(ms) {}
  std::uint64_t millis_ = 30'000;
};

struct TransportConfig {
  // Bidirectional streams the peer may have open at once on one connection.
  std::uint64_t max_concurrent_bidi_streams = 100;
  // Receive windows: what one stream and the whole connection may buffer unread.
  std::uint64_t stream_receive_window = 1'250'000;
  std::uint64_t receive_window = 15'000'000;
  // Bytes written but not yet acknowledged that one connection buffers before writes wait.
  std::uint64_t send_window = 10'000'000;
  // Ping interval that keeps an otherwise quiet connection open; absent sends none.
  std::optional<std::chrono::milliseconds> keep_alive_interval;
  IdleTimeout max_idle_timeout;
  // Longest a handshake may take before the dial gives that address up.
  std::chrono::milliseconds handshake_timeout{10'000};
};

}  // namespace tarvo::net
