/*
 * Rewrites bytes into valid UTF-8. `to_valid_utf8` walks the input once, asking `valid_sequence`
 * at each position how long a well-formed sequence starts there. It copies such sequences
 * unchanged and replaces anything else with U+FFFD.
 */
#include "tarvo/core/directory/text_utf8.hpp"

#include <cstdint>

namespace tarvo::core {

namespace {

// The length of the valid sequence that starts at `i`, or 0.
std::size_t valid_sequence(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) { return static_cast<std::uint8_t>(s[k]); };
  const std::uint8_t c = b(i);
  if (c < 0x80) return 1;
  std::size_t len;
  // These bounds limit the second byte. E0 needs A0..BF, which refuses overlong forms, and ED
  // needs 80..9F, which refuses surrogates. F0 needs 90..BF and F4 needs 80..8F, which keeps code
  // points at or below U+10FFFF.
  std::uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) len = 2;
  else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // A sequence that the end of the input cuts short counts as invalid.
  if (i + len > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (std::size_t k = 2; k < len; ++k)
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  return len;
}

}  // namespace

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    if (auto n = valid_sequence(bytes, i)) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      // Only the lead byte is replaced, and scanning resumes at the next byte. For example, E2 82
      // at the end becomes two U+FFFD, because the lone 82 is invalid too.
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace tarvo::core
