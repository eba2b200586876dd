#include "detail/stream_buffers.hpp"

#include <gtest/gtest.h>

#include <numeric>

using namespace tarvo::net::detail;

namespace {

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first) {
  std::vector<std::uint8_t> v(n);
  std::iota(v.begin(), v.end(), first);
  return v;
}

// Everything not yet handed to ngtcp2, in stream order.
std::vector<std::uint8_t> unsent_bytes(const SendBuffer& b) {
  ngtcp2_vec v[16];
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0, n = b.unsent(v, 16); i < n; ++i) out.insert(out.end(), v[i].base, v[i].base + v[i].len);
  return out;
}

}  // namespace

// A buffer taken over whole sits between copied bytes without being copied or appended to, and
// everything is freed once acknowledged.
TEST(SendBuffer, OwnedPiecesKeepTheStreamOrder) {
  SendBuffer b;
  const auto header = bytes(30, 1), piece = bytes(kChunkSize + 7, 50), digest = bytes(32, 200);
  b.append(header);
  b.append_owned(piece);
  auto owned = bytes(5, 9);
  const std::uint8_t* owned_at = owned.data();
  b.append_owned(std::move(owned));
  b.append(digest);

  ngtcp2_vec v[8];
  ASSERT_EQ(b.unsent(v, 8), 4u);
  EXPECT_EQ(v[2].base, owned_at);  // not copied
  std::vector<std::uint8_t> all(header);
  all.insert(all.end(), piece.begin(), piece.end());
  all.insert(all.end(), {9, 10, 11, 12, 13});
  all.insert(all.end(), digest.begin(), digest.end());
  EXPECT_EQ(unsent_bytes(b), all);

  b.mark_sent(40);
  EXPECT_EQ(unsent_bytes(b), std::vector<std::uint8_t>(all.begin() + 40, all.end()));
  b.mark_sent(all.size() - 40);
  EXPECT_FALSE(b.has_unsent());
  EXPECT_EQ(b.ack_to(all.size()), all.size());
  EXPECT_EQ(b.unacked(), 0u);

  // Later bytes go into the chunk that still has room.
  b.append(header);
  EXPECT_EQ(unsent_bytes(b), header);
}

// Chunks start small and grow with the stream: bytes written and read in pieces that straddle
// every chunk border come out whole and in order, and acknowledged ones are freed.
TEST(StreamBuffers, BytesCrossGrowingChunksInOrder) {
  const auto all = bytes(3 * kChunkSize + 12345, 7);
  SendBuffer send;
  RecvBuffer recv;
  for (std::size_t at = 0; at < all.size(); at += 1000) {
    auto piece = std::span(all).subspan(at, std::min<std::size_t>(1000, all.size() - at));
    send.append(piece);
    recv.append(piece);
  }
  EXPECT_EQ(unsent_bytes(send), all);
  send.mark_sent(all.size());
  EXPECT_EQ(send.ack_to(all.size()), all.size());
  EXPECT_EQ(send.unacked(), 0u);

  std::vector<std::uint8_t> out(all.size()), read(7001);
  std::size_t got = 0;
  while (std::size_t n = recv.take(read)) {
    std::copy_n(read.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(got));
    got += n;
  }
  EXPECT_EQ(got, all.size());
  EXPECT_EQ(out, all);
  EXPECT_EQ(recv.size(), 0u);
}
