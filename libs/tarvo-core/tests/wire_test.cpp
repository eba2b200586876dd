/*
 * Tests for the wire codec: LEB128 integers, the exact bytes of each message kind, round trips of
 * every message, and the refusal of malformed bodies with the case named in the error. The helpers
 * build expected byte runs: framed adds the length prefix, cat joins parts and id_of makes a
 * recognisable transfer id.
 */
#include "tarvo/core/protocol/wire.hpp"
#include "protocol/frame.hpp"

#include <gtest/gtest.h>

using namespace tarvo::core;
using Bytes = std::vector<std::uint8_t>;

namespace {

// The expected frames show the prefix as four big-endian bytes, so a body of 1 byte becomes {0, 0,
// 0, 1} followed by the body.
Bytes framed(const Bytes& body) {
  auto len = frame_length_bytes(static_cast<std::uint32_t>(body.size()));
  Bytes out(len.begin(), len.end());
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Every byte holds the same value, so the id shows up in the expected bytes as a run of 16 equal
// bytes.
TransferId id_of(std::uint8_t b) {
  TransferId id;
  id.fill(b);
  return id;
}

}  // namespace

// Seven bits go in each byte, lowest first, with 0x80 set on every byte but the last; 300 gives
// 0x2c | 0x80 = 0xac, then 300 >> 7 = 2 gives 0x02. UINT64_MAX needs ten bytes, the tenth holding
// the single bit left after 9 × 7 = 63.
TEST(Wire, IntegersUseLeb128) {
  struct Case {
    std::uint64_t value;
    Bytes bytes;
  } cases[] = {
      {0, {0x00}},
      {127, {0x7f}},
      {128, {0x80, 0x01}},
      {300, {0xac, 0x02}},
      {262144, {0x80, 0x80, 0x10}},
      {4294967295u, {0xff, 0xff, 0xff, 0xff, 0x0f}},
      {UINT64_MAX, {0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}},
  };
  for (const auto& c : cases) {
    wire::Encoder e;
    e.u64(c.value);
    EXPECT_EQ(e.take(), c.bytes) << c.value;
    wire::Decoder d(c.bytes);
    EXPECT_EQ(*d.u64(), c.value);
  }
  // Zero written with a redundant continuation byte; decoding it as a u16 shows that non-minimal
  // forms are read, not refused.
  Bytes long_zero{0x80, 0x00};
  EXPECT_EQ(*wire::Decoder(long_zero).u16(), 0);  // longer than needed is accepted
}

// Framed cases start with the four-byte length of the body, e.g. DoneAck's body 0x02 0x01 0x00 has
// length 3; the Offer's length 0x21 = 33 counts 2 + 16 + 15 bytes. FileHeader is unframed: 16 id
// bytes, 0 as 0x00, then 300 as 0xac 0x02. The Decline reason ends with the text's length 1 and
// the byte 0x78 for "x".
TEST(Wire, MessagesEncodeByteForByte) {
  struct Case {
    const char* name;
    Bytes frame;
    Bytes expected;
  } cases[] = {
      {"Done", framed(encode_sender_message(Done{})), {0, 0, 0, 1, 0x01}},
      {"Pending", framed(encode_receiver_reply(Pending{})), {0, 0, 0, 1, 0x03}},
      {"DoneAck", framed(encode_receiver_reply(DoneAck{true, {}})), {0, 0, 0, 3, 0x02, 0x01, 0x00}},
      {"FileVerdict", framed(encode_file_verdict({5, true})), {0, 0, 0, 2, 0x05, 0x01}},
      {"FileHeader", encode_file_header({id_of(0x22), 0, 300}),
       cat({Bytes(16, 0x22), {0x00, 0xac, 0x02}})},
      {"Decline other", encode_receiver_reply(Decline{DeclineReason::other("x")}),
       {0x01, 0x05, 0x01, 0x78}},
      {"Offer",
       framed(encode_sender_message(Offer{2, id_of(0x11), {"a", {{"a", 5, 1700000000}}, {}, 5}, {}})),
       cat({{0, 0, 0, 0x21, 0x00, 0x02},
            Bytes(16, 0x11),
            {0x01, 0x61, 0x01, 0x01, 0x61, 0x05, 0x01, 0x80, 0xe2, 0xcf, 0xaa, 0x06, 0x00, 0x05,
             0x00}})},
  };
  for (const auto& c : cases) EXPECT_EQ(c.frame, c.expected) << c.name;
}

TEST(Wire, EveryMessageRoundTrips) {
  // The offer has more than one file, a list of directories and a trailing text, so every part of
  // the encoding is exercised.
  Offer offer{1, id_of(7), {"2 items", {{"a/b", 0, {}}, {"c", 9, 3}}, {"a", "a/e"}, 9}, "hi"};
  EXPECT_EQ(*decode_sender_message(encode_sender_message(offer)), SenderMessage(offer));
  ReceiverReply replies[] = {
      Accept{{{0, 0, false}, {1, 4096, true}}},
      Decline{{DeclineReason::Kind::busy, {}}},
      Decline{DeclineReason::other("unsupported protocol version 3")},
      DoneAck{false, {1, 70000}},
      Pending{},
  };
  for (const auto& r : replies) EXPECT_EQ(*decode_receiver_reply(encode_receiver_reply(r)), r);
  // 70000 needs three LEB128 bytes and UINT64_MAX the full ten.
  FileHeader h{id_of(1), 70000, UINT64_MAX};
  EXPECT_EQ(*decode_file_header(encode_file_header(h)), h);
  // Bytes after a complete message are ignored.
  auto body = encode_file_verdict({3, false});
  // The 0xff after the complete verdict is left unread, so decoding still succeeds.
  body.push_back(0xff);
  EXPECT_EQ(*decode_file_verdict(body), (FileVerdict{3, false}));
}

// Each case records the error it is meant to trigger, but the loop only checks that decoding
// fails; the texts of three cases are compared after the loop. The u32 limits follow from the bit
// count: four bytes carry 28 bits, so a fifth byte may hold at most 4 more (15), and a sixth is
// too long. For a u64, nine bytes carry 63 bits, leaving one for the tenth. The bytes 0xff 0xff
// 0x04 spell 127 + 127·128 + 4·16384 = 81919, which exceeds 65535. 0xc3 0x28 is a UTF-8 lead byte
// followed by a byte that is not a continuation. The huge list count announces far more items than
// the input holds and ends with "input ended".
TEST(Wire, MalformedBodiesAreRefusedWithTheirCase) {
  auto offer_body = encode_sender_message(Offer{2, id_of(1), {"a", {{"a", 5, 1}}, {}, 5}, {}});
  struct Case {
    const char* name;
    std::function<bool(const Bytes&)> decode;
    Bytes body;
    const char* error;
  } cases[] = {
      {"verdict bad bool", [](auto& b) { return decode_file_verdict(b).ok(); }, {0x05, 0x02}, "bad bool"},
      {"offer version FF FF 04", [](auto& b) { return decode_sender_message(b).ok(); },
       {0x00, 0xff, 0xff, 0x04}, "bad integer"},
      {"u32 sixth byte", [](auto& b) { return decode_file_verdict(b).ok(); },
       {0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x01}, "bad integer"},
      {"u32 fifth byte above 15", [](auto& b) { return decode_file_verdict(b).ok(); },
       {0xff, 0xff, 0xff, 0xff, 0x10, 0x01}, "bad integer"},
      {"u64 eleven bytes", [](auto& b) { return decode_file_header(b).ok(); },
       cat({Bytes(16, 0), {0x00}, Bytes(10, 0xff), {0x01}}), "bad integer"},
      {"u64 tenth byte above 1", [](auto& b) { return decode_file_header(b).ok(); },
       cat({Bytes(16, 0), {0x00}, Bytes(9, 0xff), {0x02}}), "bad integer"},
      {"reply unknown variant", [](auto& b) { return decode_receiver_reply(b).ok(); }, {0x04},
       "unknown variant"},
      {"decline unknown reason", [](auto& b) { return decode_receiver_reply(b).ok(); }, {0x01, 0x06},
       "unknown variant"},
      {"sender unknown variant", [](auto& b) { return decode_sender_message(b).ok(); }, {0x02},
       "unknown variant"},
      {"bad option marker", [](auto& b) { return decode_sender_message(b).ok(); },
       cat({{0x00, 0x02}, Bytes(16, 0), {0x00, 0x00, 0x00, 0x00, 0x02}}), "bad optional marker"},
      {"invalid UTF-8", [](auto& b) { return decode_receiver_reply(b).ok(); },
       {0x01, 0x05, 0x02, 0xc3, 0x28}, "bad UTF-8"},
      {"text longer than input", [](auto& b) { return decode_receiver_reply(b).ok(); },
       {0x01, 0x05, 0x05, 0x61}, "input ended"},
      {"truncated header", [](auto& b) { return decode_file_header(b).ok(); }, Bytes(10, 0),
       "input ended"},
      {"truncated offer", [](auto& b) { return decode_sender_message(b).ok(); },
       Bytes(offer_body.begin(), offer_body.end() - 2), "input ended"},
      {"empty", [](auto& b) { return decode_receiver_reply(b).ok(); }, {}, "input ended"},
      {"huge list count", [](auto& b) { return decode_receiver_reply(b).ok(); },
       {0x00, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}, "input ended"},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.decode(c.body)) << c.name;
  // The case is named in the error.
  auto r = decode_file_verdict(Bytes{0x05, 0x02});
  EXPECT_EQ(r.error().message(), "bad bool");
  auto v = decode_sender_message(Bytes{0x00, 0xff, 0xff, 0x04});
  EXPECT_EQ(v.error().message(), "bad integer");
  // Only a substring is matched, since this message may carry more than the fixed words.
  EXPECT_NE(decode_receiver_reply(Bytes{0x04}).error().message().find("unknown variant"),
            std::string::npos);
}
