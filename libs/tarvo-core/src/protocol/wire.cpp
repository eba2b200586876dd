/*
 * Implements the protocol's varint and text encoding. Integers go out as base-128 groups of seven
 * bits, lowest group first, with the high bit set when more groups follow; texts are a length and
 * then raw bytes. Decoder holds a position pos_ into in_ that each read advances, and each read
 * checks the bytes left so that a short body returns ended().
 */
#include "tarvo/core/protocol/wire.hpp"

#include <algorithm>

namespace tarvo::core::wire {

// 300 becomes 0xAC 0x02: the low seven bits 0x2C with the continuation bit set, then 300 >> 7 = 2.
void Encoder::u64(std::uint64_t v) {
  while (v >= 0x80) {
    out_.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Encoder::text(std::string_view s) {
  count(s.size());
  out_.insert(out_.end(), s.begin(), s.end());
}

base::Result<std::uint64_t> Decoder::leb128(unsigned max_bytes, std::uint8_t last_max) {
  std::uint64_t v = 0;
  for (unsigned i = 0; i < max_bytes; ++i) {
    if (pos_ == in_.size()) return ended();
    std::uint8_t b = in_[pos_++];
    // The last allowed byte may carry only the bits the type has left and no continuation bit: u32
    // gets 5 bytes with a last byte of at most 15 (4*7+4 = 32 bits), and u16 gets 3 bytes with a
    // last byte of at most 3.
    if (i + 1 == max_bytes && b > last_max) return base::Error("bad integer");
    v |= static_cast<std::uint64_t>(b & 0x7f) << (7 * i);
    if (!(b & 0x80)) return v;
  }
  return base::Error("bad integer");
}

base::Result<std::uint32_t> Decoder::u32() {
  TARVO_TRY(v, leb128(5, 15));
  return static_cast<std::uint32_t>(v);
}

base::Result<std::uint16_t> Decoder::u16() {
  TARVO_TRY(v, leb128(3, 3));
  return static_cast<std::uint16_t>(v);
}

base::Result<bool> Decoder::boolean() {
  if (pos_ == in_.size()) return ended();
  auto b = in_[pos_++];
  if (b > 1) return base::Error("bad bool");
  return b == 1;
}

base::Result<bool> Decoder::present() {
  if (pos_ == in_.size()) return ended();
  auto b = in_[pos_++];
  if (b > 1) return base::Error("bad optional marker");
  return b == 1;
}

base::Result<std::string> Decoder::text() {
  TARVO_TRY(s, text_view());
  return std::string(s);
}

base::Result<std::string_view> Decoder::text_view(bool check_utf8) {
  TARVO_TRY(len, u64());
  // Compared with the bytes left rather than as pos_ + len, which could overflow for a huge
  // length.
  if (len > in_.size() - pos_) return ended();
  std::string_view s(reinterpret_cast<const char*>(in_.data() + pos_), static_cast<std::size_t>(len));
  pos_ += static_cast<std::size_t>(len);
  if (check_utf8 && !is_valid_utf8(s)) return base::Error("bad UTF-8");
  return s;
}

base::Result<std::uint32_t> Decoder::variant(std::uint32_t variants) {
  TARVO_TRY(index, u32());
  if (index >= variants) return base::Error::msg("unknown variant index {}", index);
  return index;
}

// Caps a reserve taken from a decoded count by what the remaining bytes could hold: a count of
// 1000000 with 10 bytes left and 3 bytes per item gives 3.
std::size_t Decoder::reservable(std::uint64_t count, std::size_t min_bytes) const {
  return static_cast<std::size_t>(std::min<std::uint64_t>(count, (in_.size() - pos_) / min_bytes));
}

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    std::uint32_t cp;
    if ((c & 0xe0) == 0xc0) {
      n = 1, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      n = 2, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    // The lead byte needs n continuation bytes after it, so at least n+1 bytes must remain from p.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // Rejects overlong forms (C0 80 decodes to 0, below 0x80), values above U+10FFFF and UTF-16
    // surrogates.
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    p += n + 1;
  }
  return true;
}

}  // namespace tarvo::core::wire
