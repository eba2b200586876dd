#pragma once
// The compact binary encoding of protocol messages: unsigned LEB128 integers, one-byte bools and
// option markers, length-prefixed UTF-8 texts, count-prefixed lists, index-prefixed choices.

#include "tarvo/base/error.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::core::wire {

class Encoder {
 public:
  void u64(std::uint64_t v);
  void u32(std::uint32_t v) { u64(v); }
  void u16(std::uint16_t v) { u64(v); }
  void boolean(bool b) { out_.push_back(b ? 1 : 0); }
  void bytes(std::span<const std::uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void text(std::string_view s);
  void count(std::size_t n) { u64(n); }
  void present(bool p) { boolean(p); }
  void variant(std::uint32_t index) { u32(index); }

  std::size_t size() const { return out_.size(); }
  std::vector<std::uint8_t> take() { return std::exchange(out_, {}); }

 private:
  std::vector<std::uint8_t> out_;
};

class Decoder {
 public:
  explicit Decoder(std::span<const std::uint8_t> in, std::size_t at = 0) : in_(in), pos_(at) {}

  base::Result<std::uint64_t> u64() { return leb128(10, 1); }
  base::Result<std::uint32_t> u32();
  base::Result<std::uint16_t> u16();
  base::Result<bool> boolean();
  base::Result<bool> present();  // an optional value's marker
  base::Result<std::string> text();
  // A text as a view into the input; `check_utf8` false for input that was checked before.
  base::Result<std::string_view> text_view(bool check_utf8 = true);
  base::Result<std::uint32_t> variant(std::uint32_t variants);
  // A list's element count; storage for it is reserved only as far as the bytes left allow,
  // each element taking at least `min_bytes` of them.
  base::Result<std::uint64_t> count() { return u64(); }
  std::size_t reservable(std::uint64_t count, std::size_t min_bytes = 1) const;
  // Where the next field starts, and how many bytes are left after it.
  std::size_t position() const { return pos_; }
  std::size_t left() const { return in_.size() - pos_; }
  // Whether a read failed because the input ended (rather than for what it held).
  bool ran_out() const { return ran_out_; }

  template <std::size_t N>
  base::Result<std::array<std::uint8_t, N>> fixed() {
    if (in_.size() - pos_ < N) return ended();
    std::array<std::uint8_t, N> out;
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), N, out.begin());
    pos_ += N;
    return out;
  }

 private:
  // At most `max_bytes` groups, the last of them not above `last_max`.
  base::Result<std::uint64_t> leb128(unsigned max_bytes, std::uint8_t last_max);
  base::Error ended() {
    ran_out_ = true;
    return base::Error("input ended");
  }

  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
  bool ran_out_ = false;
};

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view s);

}  // namespace tarvo::core::wire
