// Feeds a sender's first frame to the decoder that reads it in a receive, the way the receive
// does: the body arrives in pieces into the decoder's growing buffer, each piece charged to a
// budget first, and every entry goes through the manifest's checks as it is decoded. The input's
// leading bytes choose the budget and where the body is cut; the rest is the body.
//
// What the pieces were must not matter: the same body whole, with room for everything, gives the
// same outcome up to where the budget said no. Where the older decoder of whole messages reads an
// offer too, both must read the same manifest, and the checks see its values, not their encoding.
// A manifest that came through holds no more memory than its body and what it was given room for.
#include "tarvo/core/protocol/compact_manifest.hpp"
#include "transfer/recv/manifest_check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

namespace {

using namespace tarvo::core;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "offer decoder: %s\n", what);
  std::abort();
}

void require(bool holds, const char* what) {
  if (!holds) fail(what);
}

// The budget of one offer's bytes: its buffer and its checks' memory draw on it.
struct OfferBudget {
  std::size_t left = std::numeric_limits<std::size_t>::max();
  bool said_no = false;
  bool grow(std::size_t n) {
    if (n > left) {
      said_no = true;
      return false;
    }
    left -= n;
    return true;
  }
};

// The receive's checks: the protocol version, then the manifest's.
class FuzzedOfferCheck final : public OfferVisitor {
 public:
  explicit FuzzedOfferCheck(OfferBudget& budget)
      : manifest_([&budget](std::size_t n) { return budget.grow(n); }) {}

  std::optional<DeclineReason> version(std::uint16_t v) override {
    if (v >= kOldestProtocolVersion && v <= kProtocolVersion) return std::nullopt;
    return DeclineReason::other(fmt::format("unsupported protocol version {}", v));
  }
  std::optional<DeclineReason> root_name(std::string_view name) override {
    return manifest_.root_name(name);
  }
  std::optional<DeclineReason> file(const FileEntryView& entry) override {
    return manifest_.file(entry);
  }
  std::optional<DeclineReason> dir(std::string_view path) override { return manifest_.dir(path); }
  std::optional<DeclineReason> end(const CompactManifest& m) override { return manifest_.end(m); }
  bool reserve(std::size_t bytes) override {
    if (!manifest_.reserve(bytes)) return false;
    index_bytes += bytes;
    return true;
  }
  void expect(std::uint64_t entries) override { manifest_.expect(entries); }

  // What the decoder was given for the manifest's index.
  std::size_t index_bytes = 0;

 private:
  ManifestCheck manifest_;
};

// What came of one body. `busy`: the budget had no room for the next piece of the buffer.
struct Outcome {
  std::optional<tarvo::base::Result<FirstSenderMessage>> message;
  bool busy = false;
  std::size_t index_bytes = 0;
};

// A manifest holds its body and the index it was given room for, nothing more.
void holds_what_it_was_given(const tarvo::base::Result<FirstSenderMessage>& m, std::size_t body,
                             std::size_t index) {
  if (!m.ok()) return;
  if (const auto* offer = std::get_if<CompactOffer>(&*m))
    require(offer->manifest.memory_bytes() <= body + index, "an index grown without room");
}

// Pieces of the sizes in `cuts`, over and over; no cuts: the body in one piece.
Outcome in_pieces(std::span<const std::uint8_t> body, std::span<const std::uint8_t> cuts,
                  OfferBudget& budget) {
  FuzzedOfferCheck check(budget);
  FirstMessageDecoder decoder(static_cast<std::uint32_t>(body.size()), check);
  Outcome out;
  for (std::size_t piece = 0, at = 0;; ++piece) {
    const std::size_t want =
        cuts.empty() ? body.size() : cuts[piece % cuts.size()] + std::size_t{1};
    const std::size_t step = std::min(decoder.missing(), want);
    if (!budget.grow(step)) {
      out.busy = true;
      return out;
    }
    auto into = decoder.room(step);
    require(into.size() == step, "room of another size than asked");
    std::copy_n(body.begin() + static_cast<std::ptrdiff_t>(at), step, into.begin());
    at += step;
    decoder.arrived(step);
    auto decoded = decoder.decode();
    if (!decoded.ok()) {
      out.message.emplace(std::move(decoded).error());
      break;
    }
    if (*decoded) {
      out.message.emplace(std::move(**decoded));
      break;
    }
    require(decoder.missing() > 0, "a whole body that decodes to nothing");
  }
  // The rest of the frame is read past, as the receive does.
  decoder.arrived(decoder.missing());
  out.index_bytes = check.index_bytes;
  return out;
}

void same_offer(const CompactOffer& a, const CompactOffer& b) {
  require(a.protocol_version == b.protocol_version && a.transfer_id == b.transfer_id &&
              a.offer_text == b.offer_text,
          "pieces change the offer");
  require(a.manifest.expand() == b.manifest.expand(), "pieces change the manifest");
}

// The bytes a transfer id is derived from.
Bytes encoded(const CompactManifest& m) {
  Bytes out;
  m.encode_to([&out](std::span<const std::uint8_t> piece) {
    out.insert(out.end(), piece.begin(), piece.end());
  });
  return out;
}

// The decoder of whole messages as the oracle.
void agrees_with_older(std::span<const std::uint8_t> body,
                       const tarvo::base::Result<FirstSenderMessage>& whole) {
  auto older = decode_sender_message(body);
  if (!whole.ok()) {
    require(!older.ok(), "a message the older decoder reads is malformed here");
    return;
  }
  // A refusal ends the decoding: what follows it may be anything.
  if (std::holds_alternative<RefusedOffer>(*whole) && !older.ok()) return;
  require(older.ok(), "a message the older decoder refuses is read here");
  if (std::holds_alternative<Done>(*whole)) {
    require(std::holds_alternative<Done>(*older), "Done read as something else");
    return;
  }
  require(std::holds_alternative<Offer>(*older), "an offer read as Done");
  const auto& o = std::get<Offer>(*older);
  // The same offer as a sender encodes it (integers in their shortest form) meets the same checks.
  OfferBudget unlimited;
  FuzzedOfferCheck check(unlimited);
  const auto again = decode_first_sender_message(encode_sender_message(o), check);
  require(again.ok() && again->index() == whole->index(), "the checks depend on the encoding");
  if (const auto* refused = std::get_if<RefusedOffer>(&*whole)) {
    require(refused->protocol_version == o.protocol_version, "another version");
    require(refused->reason == std::get<RefusedOffer>(*again).reason,
            "the checks depend on the encoding");
    return;
  }
  const auto& offer = std::get<CompactOffer>(*whole);
  require(offer.protocol_version == o.protocol_version, "another version");
  require(offer.transfer_id == o.transfer_id, "another transfer id");
  require(offer.offer_text == o.offer_text, "another offer text");
  require(offer.manifest.expand() == o.manifest, "another manifest");
  require(encoded(offer.manifest) == encode_manifest(o.manifest),
          "another transfer id would follow");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // [budget] [number of cut sizes] [cut sizes...] body
  if (size < 2) return 0;
  const std::span<const std::uint8_t> in(data, size);
  const std::size_t ncuts = in[1] & 0x0f;
  if (size < 2 + ncuts) return 0;
  const auto cuts = in.subspan(2, ncuts);
  const auto body = in.subspan(2 + ncuts);

  // Under 0xc0 a budget of that many 256-byte steps, else room for everything.
  OfferBudget budget;
  if (in[0] < 0xc0) budget.left = std::size_t{in[0]} * 256;
  Outcome pieces = in_pieces(body, cuts, budget);

  OfferBudget unlimited;
  FuzzedOfferCheck check(unlimited);
  const auto whole = decode_first_sender_message(Bytes(body.begin(), body.end()), check);
  holds_what_it_was_given(whole, body.size(), check.index_bytes);
  if (whole.ok()) {
    if (const auto* refused = std::get_if<RefusedOffer>(&*whole))
      require(refused->reason.kind != DeclineReason::Kind::too_large, "too large without a budget");
  }
  agrees_with_older(body, whole);

  if (pieces.busy) return 0;
  require(pieces.message.has_value(), "no outcome");
  const auto& part = *pieces.message;
  holds_what_it_was_given(part, body.size(), pieces.index_bytes);
  if (!part.ok()) {
    require(!whole.ok() && part.error().message() == whole.error().message(),
            "pieces change the error");
    return 0;
  }
  if (const auto* refused = std::get_if<RefusedOffer>(&*part);
      refused && refused->reason.kind == DeclineReason::Kind::too_large) {
    require(budget.said_no, "too large with room");
    return 0;
  }
  require(whole.ok() && part->index() == whole->index(), "pieces change the message");
  if (const auto* refused = std::get_if<RefusedOffer>(&*part))
    require(refused->reason == std::get<RefusedOffer>(*whole).reason, "pieces change the refusal");
  else if (const auto* offer = std::get_if<CompactOffer>(&*part))
    same_offer(*offer, std::get<CompactOffer>(*whole));
  return 0;
}
