/*
 * Derives a transfer's id as a BLAKE3 hash of the sending endpoint's bytes, the target's bytes and
 * the encoded manifest, so the same pair and manifest give the same id; the id is written and read
 * as hex.
 */
#include "tarvo/core/util/transfer_id.hpp"

#include "tarvo/base/hex.hpp"

#include <blake3.h>

namespace tarvo::core {

std::string transfer_id_hex(const TransferId& id) { return base::hex_encode(id); }

std::optional<TransferId> parse_transfer_id(std::string_view text) {
  // Only text of exactly 32 characters that also decodes as hex gives an id.
  if (text.size() != 32) return std::nullopt;
  auto bytes = base::hex_decode(text);
  if (!bytes) return std::nullopt;
  TransferId id{};
  std::copy(bytes->begin(), bytes->end(), id.begin());
  return id;
}

namespace {

template <typename FeedManifest>
TransferId derive(const net::EndpointId& own, const net::EndpointId& target, FeedManifest&& feed) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, own.bytes().data(), own.bytes().size());
  blake3_hasher_update(&h, target.bytes().data(), target.bytes().size());
  // The caller's feed hands each manifest piece to this updater, so a manifest can be hashed
  // without one buffer holding its whole encoding.
  feed([&h](std::span<const std::uint8_t> piece) { blake3_hasher_update(&h, piece.data(), piece.size()); });
  TransferId id{};
  // BLAKE3 output is drawn to the id's own length.
  blake3_hasher_finalize(&h, id.data(), id.size());
  return id;
}

}  // namespace

TransferId derive_transfer_id(const net::EndpointId& own, const net::EndpointId& target,
                              std::span<const std::uint8_t> encoded_manifest) {
  return derive(own, target, [&](auto&& update) { update(encoded_manifest); });
}

TransferId derive_transfer_id(const net::EndpointId& own, const net::EndpointId& target,
                              const CompactManifest& manifest) {
  return derive(own, target, [&](auto&& update) { manifest.encode_to(update); });
}

}  // namespace tarvo::core
