#pragma once
// BLAKE3 in its plain mode: the digest every file stream ends with.

#include <blake3.h>

#include <array>
#include <cstdint>
#include <span>

namespace tarvo::core {

inline constexpr std::size_t kDigestBytes = 32;
using Digest = std::array<std::uint8_t, kDigestBytes>;

class Blake3Hasher {
 public:
  Blake3Hasher() { blake3_hasher_init(&h_); }
  void update(std::span<const std::uint8_t> bytes) { blake3_hasher_update(&h_, bytes.data(), bytes.size()); }
  Digest finalize() const {
    Digest d{};
    blake3_hasher_finalize(&h_, d.data(), d.size());
    return d;
  }

 private:
  blake3_hasher h_;
};

}  // namespace tarvo::core
