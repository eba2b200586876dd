#include "detail/stream_buffers.hpp"
#include "tarvo/base/async/join.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"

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
  b.append_owned(Chunk::owned(piece));
  auto owned = bytes(5, 9);
  const std::uint8_t* owned_at = owned.data();
  b.append_owned(Chunk::owned(std::move(owned)));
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

// A pooled piece sits in the stream's buffer uncopied and goes back to its pool only once the peer
// acknowledged all of it; until then the pool hands out other buffers.
TEST(SendBuffer, APooledPieceGoesBackToItsPoolOnceAcknowledged) {
  auto pool = tarvo::net::PiecePool::create(1000, 2);
  SendBuffer b;
  b.append(bytes(10, 1));
  auto piece = pool->take();
  ASSERT_EQ(piece.size(), 1000u);
  const auto filled = bytes(600, 7);
  std::copy(filled.begin(), filled.end(), piece.room().begin());
  piece.resize(filled.size());
  const std::uint8_t* at = piece.bytes().data();
  b.append_owned(Chunk::owned(std::move(piece)));

  ngtcp2_vec v[4];
  ASSERT_EQ(b.unsent(v, 4), 2u);
  EXPECT_EQ(v[1].base, at);
  EXPECT_EQ(v[1].len, 600u);
  b.mark_sent(610);
  EXPECT_EQ(b.ack_to(400), 400u);
  {
    auto other = pool->take();
    EXPECT_NE(other.bytes().data(), at);  // still held by the stream
  }
  EXPECT_EQ(b.ack_to(610), 210u);
  EXPECT_EQ(b.unacked(), 0u);
  auto again = pool->take();
  EXPECT_EQ(again.room().data(), at);
  EXPECT_EQ(again.size(), 1000u);  // all of its room, whatever the last piece used
}

// The pool keeps at most its number of idle buffers; a moved-from buffer gives nothing back.
TEST(PiecePool, KeepsAtMostItsNumberOfIdleBuffers) {
  auto pool = tarvo::net::PiecePool::create(64, 1);
  auto a = pool->take();
  auto b = pool->take();
  const std::uint8_t* a_at = a.room().data();
  auto moved = std::move(a);
  EXPECT_TRUE(a.room().empty());
  moved = tarvo::net::PieceBuffer{};  // back to the pool
  b = tarvo::net::PieceBuffer{};      // one too many: freed
  auto c = pool->take();
  EXPECT_EQ(c.room().data(), a_at);
  auto d = pool->take();
  EXPECT_NE(d.room().data(), a_at);
  EXPECT_THROW(d.resize(65), std::length_error);
}

// A writer taking its pieces within a limit waits while that many are out, and goes on with a
// returned buffer as soon as one comes back; taking plainly ignores the limit.
TEST(PiecePool, TakeWithinWaitsUntilAPieceComesBack) {
  namespace base = tarvo::base;
  base::Runtime rt(2);
  auto pool = tarvo::net::PiecePool::create(64, 2);
  auto a = rt.block_on(pool->take_within(2));
  auto b = rt.block_on(pool->take_within(2));
  auto extra = pool->take();
  extra = tarvo::net::PieceBuffer{};  // back: two are out again
  const std::uint8_t* a_at = a.room().data();

  auto waited = rt.block_on(base::race(pool->take_within(2), base::sleep(std::chrono::milliseconds(50))));
  EXPECT_EQ(waited.index(), 1u) << "a third piece was handed out";

  auto returns_a = [&]() -> base::Task<void> {
    co_await base::sleep(std::chrono::milliseconds(20));
    a = tarvo::net::PieceBuffer{};
  };
  auto c = rt.block_on(base::join(pool->take_within(2), returns_a()));
  EXPECT_EQ(c.room().data(), a_at);
  EXPECT_EQ(c.size(), 64u);
}
