/*
 * Tests the relay wire format and its outgoing datagram queue. Each message type is encoded and
 * decoded back, and a table of malformed byte strings must all fail to decode. The queue is filled
 * up to its byte bound, then drained through take_message, and every drained message must decode
 * into the records that were pushed. A second queue test checks that push_all admits a batch whole
 * or not at all, and that the room coroutine completes once a message is taken or the queue is
 * cleared.
 */
#include "tarvo/net/relay/wire.hpp"
#include "tarvo/net/relay/datagram_queue.hpp"

#include "tarvo/base/async/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace tarvo::net::relay {
namespace {

// Every byte of the id is `b`, so raw(7) and raw(8) name two different peers.
RawId raw(std::uint8_t b) {
  RawId id{};
  id.fill(b);
  return id;
}

TEST(RelayWire, MessagesRoundTrip) {
  auto key = SecretKey::generate();
  Nonce nonce = random_nonce();
  // The signature covers the URL and the nonce, so verify_auth after decoding must be given the
  // same two values.
  Auth auth{kVersion, key.public_key(), sign_auth(key, "ws://127.0.0.1:9/", nonce)};
  auto a = decode(encode(auth));
  ASSERT_TRUE(a) << a.error().chain();
  EXPECT_EQ(std::get<Auth>(*a).id, key.public_key());
  EXPECT_TRUE(verify_auth(std::get<Auth>(*a), "ws://127.0.0.1:9/", nonce));

  // Both an IPv4 and an IPv6 endpoint must survive the Welcome round trip.
  for (auto addr : {"127.0.0.1", "::1"}) {
    boost::asio::ip::tcp::endpoint ep(boost::asio::ip::make_address(addr), 4433);
    auto w = decode(encode(Welcome{ep}));
    ASSERT_TRUE(w) << w.error().chain();
    EXPECT_EQ(std::get<Welcome>(*w).observed, ep);
  }

  // A datagrams message built by hand: the type byte, then records; a record of exactly
  // kMaxDatagram bytes must still decode, so the limit is inclusive.
  Bytes m{static_cast<std::uint8_t>(MsgType::datagrams)};
  append_record(m, raw(7), std::vector<std::uint8_t>(kMaxDatagram, 1));
  append_record(m, raw(8), std::vector<std::uint8_t>{9});
  auto d = decode(m);
  ASSERT_TRUE(d) << d.error().chain();
  const auto& records = std::get<Datagrams>(*d).records;
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].peer, raw(7));
  EXPECT_EQ(records[0].data.size(), kMaxDatagram);
  EXPECT_EQ(records[1].peer, raw(8));
  EXPECT_EQ(records[1].data[0], 9);
}

TEST(RelayWire, MalformedMessagesAreRefused) {
  // One record whose length field says `len` while `actual` bytes follow.
  auto datagrams = [](std::size_t len, std::size_t actual) {
    // All bytes start as 1, and the two bytes after the peer id are overwritten with `len`, high
    // byte first; for datagrams(10, 9) the header claims 10 bytes while only 9 follow.
    Bytes m(1 + kRecordHeader + actual, 1);
    m[0] = static_cast<std::uint8_t>(MsgType::datagrams);
    m[1 + EndpointId::kSize] = static_cast<std::uint8_t>(len >> 8);
    m[2 + EndpointId::kSize] = static_cast<std::uint8_t>(len);
    return m;
  };
  auto key = SecretKey::generate();
  Bytes auth = encode(Auth{kVersion, key.public_key(), {}});
  Bytes not_a_key = auth;
  // Overwrites the 32 bytes from offset 2, which the "auth id not a key" case treats as the id,
  // with 0xff.
  std::fill(not_a_key.begin() + 2, not_a_key.begin() + 34, 0xff);
  struct Case {
    const char* name;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"unknown type", {0x7f, 1, 2}},
      {"short challenge", {0x01, 1, 2, 3}},
      {"truncated auth", Bytes(auth.begin(), auth.end() - 1)},
      {"auth id not a key", not_a_key},
      {"welcome of unknown family", {0x03, 5, 0, 0, 0, 0, 0, 0}},
      {"datagrams without records", {0x05}},
      {"record shorter than its length", datagrams(10, 9)},
      {"record of zero bytes", datagrams(0, 0)},
      {"datagram over the limit", datagrams(kMaxDatagram + 1, kMaxDatagram + 1)},
      {"absent list with a partial id", {0x06, 1, 2, 3}},
      {"message over the limit", Bytes(kMaxMessage + 1, 0x05)},
  };
  // Every case must be refused; the case name is printed when one decodes.
  for (const auto& c : cases) EXPECT_FALSE(decode(c.bytes)) << c.name;
}

TEST(RelayWire, QueuePacksWholeRecordsAndDropsWhenFull) {
  // What one 1000-byte record costs in the queue, so a bound of 100 * per holds exactly 100 of
  // them and the 101st push fails.
  const std::size_t per = kRecordHeader + 1000;
  DatagramQueue q(100 * per);
  std::vector<std::uint8_t> d(1000, 3);
  std::size_t taken = 0;
  while (q.push(raw(1), d)) ++taken;
  EXPECT_EQ(taken, 100u);
  EXPECT_FALSE(q.push(raw(1), std::vector<std::uint8_t>(kMaxDatagram + 1, 0)));

  std::size_t records = 0;
  Bytes m;
  // Drained until take_message returns false; each message must stay within kMaxMessage and decode
  // whole, and the records across all messages must add up to the 100 that were pushed.
  while (q.take_message(m)) {
    EXPECT_LE(m.size(), kMaxMessage);
    auto decoded = decode(m);
    ASSERT_TRUE(decoded) << decoded.error().chain();
    records += std::get<Datagrams>(*decoded).records.size();
  }
  EXPECT_EQ(records, 100u);
  EXPECT_EQ(q.bytes(), 0u);
  EXPECT_TRUE(q.push(raw(1), d));  // room again once taken
  // After clear(true) the queue refuses pushes, even though it is now empty.
  q.clear(true);
  EXPECT_FALSE(q.push(raw(1), d));
}

// A connection's batch goes in whole or waits: nothing of it is dropped while the writer catches up.
TEST(RelayWire, QueueTakesAWholeBatchOrNoneAndTellsWhenThereIsRoomAgain) {
  const std::size_t per = kRecordHeader + 1000;
  auto q = std::make_shared<DatagramQueue>(10 * per);
  const std::vector<std::uint8_t> d(1000, 3);
  const std::vector<std::span<const std::uint8_t>> six(6, d);
  // Six records cost 6 * per against a bound of 10 * per; a second six would reach 12 * per, so
  // that batch is reported full and adds nothing.
  EXPECT_EQ(q->push_all(raw(1), six), PushAll::queued);
  EXPECT_EQ(q->push_all(raw(1), six), PushAll::full);
  EXPECT_EQ(q->bytes(), 6 * per);  // none of the second batch
  const std::vector<std::uint8_t> too_large(kMaxDatagram + 1, 0);
  const std::vector<std::span<const std::uint8_t>> bad{d, too_large};
  // One oversized datagram makes the whole batch refused.
  EXPECT_EQ(q->push_all(raw(1), bad), PushAll::refused);

  base::Runtime rt(1);
  auto waiting = boost::asio::co_spawn(rt.executor(), q->room(q), boost::asio::use_future);
  // room does not complete while the queue is full; 50 ms without a result is taken as proof that
  // it waits.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  Bytes m;
  // Taking the message empties the queue, which lets the waiting room coroutine finish.
  ASSERT_TRUE(q->take_message(m));  // one message holds all six records
  waiting.get();

  // An empty queue takes a batch beyond its bound, so that no batch waits for ever.
  const std::vector<std::span<const std::uint8_t>> twelve(12, d);
  // Twelve records exceed the bound of ten, yet they are queued because the queue is empty.
  EXPECT_EQ(q->push_all(raw(1), twelve), PushAll::queued);
  auto cleared = boost::asio::co_spawn(rt.executor(), q->room(q), boost::asio::use_future);
  // clear(true) also releases a pending room waiter, and later batches are refused.
  q->clear(true);
  cleared.get();
  EXPECT_EQ(q->push_all(raw(1), six), PushAll::refused);
}

}  // namespace
}  // namespace tarvo::net::relay
