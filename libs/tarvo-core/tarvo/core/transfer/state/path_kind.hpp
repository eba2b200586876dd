#pragma once
// The kind of network path a transfer's connection currently takes, and the transfer's direction.

#include <cstdint>
#include <string_view>

namespace tarvo::core {

// Stored as one byte; a byte above 3 reads as unknown.
enum class PathKind : std::uint8_t { unknown = 0, lan = 1, direct = 2, relay = 3 };

inline PathKind path_kind_from_byte(std::uint8_t b) {
  return b <= 3 ? static_cast<PathKind>(b) : PathKind::unknown;
}

// "unknown", "lan", "direct" or "relay".
inline std::string_view path_kind_name(PathKind kind) {
  switch (kind) {
    case PathKind::lan: return "lan";
    case PathKind::direct: return "direct";
    case PathKind::relay: return "relay";
    case PathKind::unknown: break;
  }
  return "unknown";
}

enum class Direction : std::uint8_t { send = 0, receive = 1 };

// "send" or "receive".
inline std::string_view direction_name(Direction d) {
  return d == Direction::send ? "send" : "receive";
}

}  // namespace tarvo::core
