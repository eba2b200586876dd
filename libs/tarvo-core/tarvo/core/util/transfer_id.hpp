#pragma once

#include "tarvo/core/protocol/compact_manifest.hpp"
#include "tarvo/core/protocol/messages.hpp"
#include "tarvo/net/endpoint_id.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvo::core {

// 32 lowercase hexadecimal characters.
std::string transfer_id_hex(const TransferId& id);
// Exactly 32 hexadecimal digits of either case; nullopt for any other text.
std::optional<TransferId> parse_transfer_id(std::string_view text);
// The first 16 bytes of BLAKE3 over the sender's id, the receiver's id and the encoded manifest.
TransferId derive_transfer_id(const net::EndpointId& own, const net::EndpointId& target,
                              std::span<const std::uint8_t> encoded_manifest);
// The same over a received manifest, encoded piece by piece.
TransferId derive_transfer_id(const net::EndpointId& own, const net::EndpointId& target,
                              const CompactManifest& manifest);

}  // namespace tarvo::core
