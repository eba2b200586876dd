/*
 * Converts between a frame's 4-byte big-endian length header and its body length, refusing lengths
 * above the caller's limit.
 */
#include "protocol/frame.hpp"

namespace tarvo::core {

base::Result<std::uint32_t> frame_body_length(std::span<const std::uint8_t, 4> h, std::uint32_t limit) {
  // Most significant byte first: bytes 00 01 00 00 give 65536.
  std::uint32_t length = static_cast<std::uint32_t>(h[0]) << 24 |
                         static_cast<std::uint32_t>(h[1]) << 16 |
                         static_cast<std::uint32_t>(h[2]) << 8 | h[3];
  if (length > limit) return base::Error::msg("frame of {} bytes exceeds limit", length);
  return length;
}

std::array<std::uint8_t, 4> frame_length_bytes(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
}

}  // namespace tarvo::core
