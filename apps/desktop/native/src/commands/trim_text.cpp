/*
 * Trims Unicode white space from both ends of a UTF-8 view without copying. The front loop decodes
 * the character that starts at the view's start, and the back loop decodes the one that ends at
 * its end; each loop removes that character while it is white space. Only one- to three-byte
 * sequences are decoded, which covers every code point the predicate accepts, so a four-byte or
 * malformed sequence stops the trim.
 */
#include "commands/trim_text.hpp"

#include <cstdint>

namespace tarvo::desktop {

namespace {

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// The white-space character that ends at `end` (exclusive), its length in bytes, or 0.
std::size_t white_space_before(std::string_view s, std::size_t end) {
  // Tries lengths 1, 2 and 3 going back from `end`, skipping continuation bytes until it meets a
  // lead byte. A lead whose pattern does not fit its distance gives 0. For example, with U+3000
  // (bytes e3 80 80) ending at `end`, lengths 1 and 2 land on continuation bytes, length 3 finds
  // 0xe3, decodes 0x3000 and returns 3.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    auto lead = static_cast<unsigned char>(s[end - len]);
    if ((lead & 0xc0) == 0x80) continue;
    std::uint32_t cp = 0;
    if (len == 1 && lead < 0x80) cp = lead;
    else if (len == 2 && (lead & 0xe0) == 0xc0) cp = lead & 0x1f;
    else if (len == 3 && (lead & 0xf0) == 0xe0) cp = lead & 0x0f;
    else return 0;
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[end - len + k]) & 0x3f);
    return is_white_space(cp) ? len : 0;
  }
  return 0;
}

// The white-space character that starts at `at`, its length, or 0.
std::size_t white_space_at(std::string_view s, std::size_t at) {
  auto lead = static_cast<unsigned char>(s[at]);
  // A lead byte of a four-byte sequence, or a stray continuation byte, gives length 0. The
  // backward check then confirms that the whole sequence decodes to white space ending at at +
  // len.
  std::size_t len = lead < 0x80 ? 1 : (lead & 0xe0) == 0xc0 ? 2 : (lead & 0xf0) == 0xe0 ? 3 : 0;
  if (len == 0 || at + len > s.size()) return 0;
  return white_space_before(s, at + len) == len ? len : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    auto n = white_space_at(text, 0);
    if (n == 0) break;
    text.remove_prefix(n);
  }
  while (!text.empty()) {
    auto n = white_space_before(text, text.size());
    if (n == 0) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace tarvo::desktop
