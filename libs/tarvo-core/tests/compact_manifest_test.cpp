/*
 * Tests decoding an offer so that its manifest is kept in compact form and a visitor is consulted
 * along the way. The visitor sees each file and directory, may refuse one, and grants room for the
 * index. The first test checks that the compact manifest expands to what was sent, encodes back to
 * the sender's bytes, and gives the same transfer id when integers arrived in a longer form. The
 * second checks that decoding stops at a refusal and turns running out of room into a too_large
 * refusal.
 */
#include "tarvo/core/protocol/compact_manifest.hpp"
#include "tarvo/core/protocol/wire.hpp"
#include "tarvo/core/util/transfer_id.hpp"

#include <gtest/gtest.h>

using namespace tarvo::core;

namespace {

// Refuses at the file it is told to, counting what it saw; the index has `room` bytes.
struct Counting : OfferVisitor {
  // refuse_at is compared with files before the increment, so refuse_at = 2 refuses the third file
  // and leaves files at 3. Each granted reserve is taken off room, and a request larger than what
  // is left is refused.
  std::size_t refuse_at = SIZE_MAX, room = SIZE_MAX, files = 0, dirs = 0;
  bool ended = false;
  std::optional<DeclineReason> file(const FileEntryView&) override {
    if (files++ == refuse_at) return DeclineReason::other("no");
    return std::nullopt;
  }
  std::optional<DeclineReason> dir(std::string_view) override {
    ++dirs;
    return std::nullopt;
  }
  std::optional<DeclineReason> end(const CompactManifest&) override {
    ended = true;
    return std::nullopt;
  }
  bool reserve(std::size_t bytes) override {
    if (bytes > room) return false;
    room -= bytes;
    return true;
  }
};

// Wraps the manifest in an Offer with the current protocol version and the offer text "hi", then
// encodes it as a sender message body.
Bytes offer_body(const Manifest& m) { return encode_sender_message(Offer{kProtocolVersion, {}, m, std::string("hi")}); }

}  // namespace

TEST(CompactManifest, KeepsTheManifestInItsBytesAndEncodesItAsTheSenderDid) {
  // The second file's third field is 3, which is read back below as file(1).mtime.
  const Manifest m{"2 items", {{"a/b", 0, {}}, {"c", 9, 3}}, {"a", "a/e"}, 9};
  Counting seen;
  auto decoded = decode_first_sender_message(offer_body(m), seen);
  ASSERT_TRUE(decoded.ok()) << decoded.error().chain();
  auto& offer = std::get<CompactOffer>(*decoded);
  EXPECT_EQ(offer.manifest.expand(), m);
  EXPECT_EQ(offer.offer_text, "hi");
  EXPECT_TRUE(seen.ended);
  EXPECT_EQ(offer.manifest.file(1).mtime, 3u);
  Bytes encoded;
  // The pieces handed to the callback, joined in order, must equal encode_manifest(m), because
  // transfer ids are derived from that encoding on both sides.
  offer.manifest.encode_to([&](auto piece) { encoded.insert(encoded.end(), piece.begin(), piece.end()); });
  EXPECT_EQ(encoded, encode_manifest(m));

  // Integers in a longer form than needed: the transfer id still follows from the shortest.
  Bytes long_form = encode_sender_message(Offer{kProtocolVersion, {}, {"r", {{"f", 1, {}}}, {}, 1}, std::nullopt});
  // This is the offset of the first file's size byte: kind 1, version 1, id 16, root "r" 2, count
  // 1, path "f" 2. The one-byte 0x01 becomes 0x81 0x00, which is the same value 1 in two bytes.
  const std::size_t size_at = 1 + 1 + 16 + 2 + 1 + 2;  // kind, version, id, root, count, path
  ASSERT_EQ(long_form[size_at], 0x01);
  long_form[size_at] = 0x81;
  long_form.insert(long_form.begin() + size_at + 1, 0x00);
  Counting any;
  auto lenient = decode_first_sender_message(long_form, any);
  ASSERT_TRUE(lenient.ok()) << lenient.error().chain();
  const auto peer = tarvo::net::SecretKey::generate().public_key();
  // The id over the leniently decoded manifest equals the id over the shortest encoding, so the
  // longer form on the wire does not change it.
  EXPECT_EQ(derive_transfer_id(peer, peer, std::get<CompactOffer>(*lenient).manifest),
            derive_transfer_id(peer, peer, encode_manifest({"r", {{"f", 1, {}}}, {}, 1})));
}

TEST(CompactManifest, DecodingStopsAtTheFirstRefusal) {
  Manifest many{"m", {}, {"d"}, 0};
  for (int i = 0; i < 5000; ++i) many.files.push_back({"f" + std::to_string(i), 0, {}});
  auto body = offer_body(many);
  // The same half body is reused at the end, where a visitor that refuses nothing gets "input
  // ended". That shows the refusing decode stopped before the cut.
  body.resize(body.size() / 2);  // whatever follows the refused entry is never looked at
  Counting refusing;
  refusing.refuse_at = 2;
  auto refused = decode_first_sender_message(body, refusing);
  ASSERT_TRUE(refused.ok()) << refused.error().chain();
  EXPECT_EQ(std::get<RefusedOffer>(*refused).reason, DeclineReason::other("no"));
  // files counts every call, including the refused one, so it is 3 and not 2.
  EXPECT_EQ(refusing.files, 3u);

  // The index grows only as far as there is room for it.
  Counting cramped;
  // With 4096 bytes of room, 1024 files are seen before a reserve fails. The decode then still
  // succeeds, with a RefusedOffer of kind too_large instead of an error.
  cramped.room = 4096;
  auto large = decode_first_sender_message(offer_body(many), cramped);
  ASSERT_TRUE(large.ok());
  EXPECT_EQ(std::get<RefusedOffer>(*large).reason.kind, DeclineReason::Kind::too_large);
  EXPECT_EQ(cramped.files, 1024u);

  Counting any;
  // A Done body carries no manifest and decodes as Done.
  EXPECT_TRUE(std::holds_alternative<Done>(*decode_first_sender_message(encode_sender_message(Done{}), any)));
  auto cut = decode_first_sender_message(body, any);
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().message(), "input ended");
}
