/*
 * Tests length-prefixed frames, which have a four-byte big-endian body length and then the body.
 * It covers writing and reading them back, the error chain for each bad prefix or body, a body of
 * exactly kMaxFrameBody, reading a large announced body in steps, and the per-message limits
 * checked by read_frame_length. Everything runs on one shared two-thread runtime over in-memory
 * streams.
 */
#include "protocol/frame.hpp"
#include "support/memory_stream.hpp"
#include "tarvo/base/async/runtime.hpp"

#include <gtest/gtest.h>

using namespace tarvo::core;
using namespace tarvo;
using Bytes = std::vector<std::uint8_t>;
using test_streams::MemoryRecvStream;
using test_streams::MemorySendStream;

namespace {

base::Runtime& rt() {
  // It is a function-local static, so every test shares one runtime, created on first use.
  static base::Runtime r(2);
  return r;
}

template <typename Message>
base::Result<Message> read_from(Bytes bytes) {
  MemoryRecvStream s{std::move(bytes)};
  // block_on runs the read coroutine to completion and returns its result.
  return rt().block_on(read_frame<Message>(s));
}

}  // namespace

TEST(Frame, WritesAndReadsBackMessages) {
  MemorySendStream out;
  rt().block_on([&]() -> base::Task<void> {
    SenderMessage done_message(Done{});
    EXPECT_TRUE((co_await write_frame(out, done_message)).ok());
    EXPECT_TRUE((co_await write_frame(out, FileVerdict{5, true})).ok());
    MemoryRecvStream in{out.data};
    auto done = co_await read_frame<SenderMessage>(in);
    EXPECT_TRUE(done.ok() && std::holds_alternative<Done>(*done));
    auto verdict = co_await read_frame<FileVerdict>(in);
    EXPECT_TRUE(verdict.ok() && *verdict == (FileVerdict{5, true}));
  }());
  // Done is framed as length 1 with body {1}, and FileVerdict{5, true} as length 2 with body {5,
  // 1}.
  EXPECT_EQ(out.data, (Bytes{0, 0, 0, 1, 1, 0, 0, 0, 2, 5, 1}));
}

TEST(Frame, RefusesBadLengthsAndShortStreams) {
  struct Case {
    const char* name;
    Bytes bytes;
    const char* chain;
  } cases[] = {
      {"above the limit", {0x04, 0x00, 0x00, 0x01}, "frame of 67108865 bytes exceeds limit"},
      {"zero length", {0, 0, 0, 0}, "decoding frame: input ended"},
      {"two length bytes", {0, 0}, "reading frame length: stream ended early"},
      {"short body", {0, 0, 0, 3, 0x02}, "reading frame body: stream ended early"},
      {"bad body", {0, 0, 0, 2, 0x05, 0x02}, "decoding frame: bad bool"},
  };
  // 0x04000001 is 67108865, one above the limit. A zero length passes the length check but fails
  // in decoding. "short body" announces 3 bytes and supplies 1.
  for (const auto& c : cases) {
    auto r = read_from<FileVerdict>(c.bytes);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().chain(), c.chain) << c.name;
  }
}

TEST(Frame, AcceptsABodyOfExactlyTheLimit) {
  std::array<std::uint8_t, 4> at{0x04, 0x00, 0x00, 0x00};
  // 0x04000000 is 67108864, the largest length accepted.
  EXPECT_EQ(*frame_body_length(at), kMaxFrameBody);
  // A full-size body is read whole: an Accept with one entry padded to 64 MiB.
  Bytes body = encode_receiver_reply(Accept{{{0, 0, true}}});
  // The zero padding follows the encoded Accept, and decoding ignores bytes after a message, so
  // the result still has one entry.
  body.resize(kMaxFrameBody, 0);
  auto len = frame_length_bytes(kMaxFrameBody);
  Bytes bytes(len.begin(), len.end());
  bytes.insert(bytes.end(), body.begin(), body.end());
  auto r = read_from<ReceiverReply>(std::move(bytes));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(std::get<Accept>(*r).entries.size(), 1u);
}

TEST(Frame, AnAnnouncedBodyTakesMemoryOnlyAsItArrives) {
  MemoryRecvStream s{{0x04, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03}};  // 64 MiB announced, 3 bytes sent
  auto r = rt().block_on(read_frame<SenderMessage>(s));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "reading frame body");
  // The announced 64 MiB is not requested at once. No single read asked for more than
  // kFrameBodyStep, so memory grows only with the bytes that actually arrive.
  EXPECT_LE(s.largest_read, kFrameBodyStep);
}

// A message whose size does not depend on what it carries fits its own limit in its longest form
// (every integer as long as it may be) with bytes after it, and a longer frame is refused unread.
TEST(Frame, SmallMessagesFitTheirLimitsInTheirLongestForm) {
  const std::uint32_t most = std::numeric_limits<std::uint32_t>::max();
  // The message kind, 1, is written in five bytes instead of one.
  const Bytes done = {0x81, 0x80, 0x80, 0x80, 0x00};  // kind 1 in five bytes
  ASSERT_TRUE(decode_sender_message(done).ok());
  // Maximum values give the header and the verdict their longest integer encodings.
  const Bytes header =
      encode_file_header(FileHeader{{}, most, std::numeric_limits<std::uint64_t>::max()});
  const Bytes verdict = encode_file_verdict(FileVerdict{most, true});
  const std::pair<Bytes, std::uint32_t> cases[] = {
      {done, kMaxDoneBody}, {header, kMaxFileHeaderBody}, {verdict, kMaxFileVerdictBody}};
  for (const auto& [body, limit] : cases) {
    EXPECT_LT(body.size(), limit);
    // The extra bytes give three totals: the body alone, exactly the limit, and one byte over it.
    for (const std::size_t extra : {std::size_t{0}, limit - body.size(), limit - body.size() + 1}) {
      Bytes bytes = body;
      bytes.resize(body.size() + extra);
      auto len = frame_length_bytes(static_cast<std::uint32_t>(bytes.size()));
      bytes.insert(bytes.begin(), len.begin(), len.end());
      MemoryRecvStream s{std::move(bytes)};
      auto length = rt().block_on(read_frame_length(s, limit));
      // Only the length prefix is read. It is accepted when the total is at most the limit, so the
      // one-over case fails without the body being read.
      EXPECT_EQ(length.ok(), body.size() + extra <= limit) << limit << " + " << extra;
    }
  }
}
