#pragma once
// The messages of the peer protocol "tarvo/1", field order as on the wire.

#include "tarvo/base/error.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace tarvo::core {

using TransferId = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view kProtocolLabel = "tarvo/1";
inline constexpr std::uint16_t kProtocolVersion = 2;
inline constexpr std::uint16_t kOldestProtocolVersion = 1;
// The receiver answers Pending only to senders of this version or later.
inline constexpr std::uint16_t kPendingProtocolVersion = 2;

struct FileEntry {
  std::string path;  // relative, "/" between components, first component the top-level item
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;  // seconds since the Unix epoch
  bool operator==(const FileEntry&) const = default;
};

struct Manifest {
  std::string root_name;
  std::vector<FileEntry> files;
  std::vector<std::string> dirs;
  std::uint64_t total_bytes = 0;
  bool operator==(const Manifest&) const = default;
};

// Why a receiver refuses an offer; `Other` carries its own text.
struct DeclineReason {
  enum class Kind : std::uint32_t { not_authorized, quota_exceeded, too_large, declined, busy, other };
  Kind kind = Kind::declined;
  std::string text;  // only for Kind::other

  static DeclineReason other(std::string t) { return {Kind::other, std::move(t)}; }
  bool operator==(const DeclineReason&) const = default;
};

struct Offer {
  std::uint16_t protocol_version = kProtocolVersion;
  TransferId transfer_id{};
  Manifest manifest;
  std::optional<std::string> offer_text;
  bool operator==(const Offer&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
using SenderMessage = std::variant<Offer, Done>;

struct AcceptEntry {
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  bool complete = false;
  bool operator==(const AcceptEntry&) const = default;
};
struct Accept {
  std::vector<AcceptEntry> entries;
  bool operator==(const Accept&) const = default;
};
struct Decline {
  DeclineReason reason;
  bool operator==(const Decline&) const = default;
};
struct DoneAck {
  bool complete = false;
  std::vector<std::uint32_t> missing;
  bool operator==(const DoneAck&) const = default;
};
struct Pending {
  bool operator==(const Pending&) const = default;
};
using ReceiverReply = std::variant<Accept, Decline, DoneAck, Pending>;

struct FileHeader {
  TransferId transfer_id{};
  std::uint32_t index = 0;
  std::uint64_t offset = 0;
  bool operator==(const FileHeader&) const = default;
};

struct FileVerdict {
  std::uint32_t index = 0;
  bool ok = false;
  bool operator==(const FileVerdict&) const = default;
};

// QUIC application close codes and their reasons.
struct CloseCode {
  std::uint64_t code;
  std::string_view reason;
};
inline constexpr CloseCode kCloseDone{0, "done"};
inline constexpr CloseCode kCloseCancelled{1, "cancelled"};
inline constexpr CloseCode kCloseFailed{2, "failed"};
inline constexpr CloseCode kCloseRetry{3, "retry"};

// Encoders return the message body; decoders take a body and ignore bytes after the message.
Bytes encode_sender_message(const SenderMessage& m);
Bytes encode_receiver_reply(const ReceiverReply& m);
Bytes encode_file_header(const FileHeader& m);
Bytes encode_file_verdict(const FileVerdict& m);
Bytes encode_manifest(const Manifest& m);
// An Accept reply of `count` entries, each made when it is encoded: a receiver of millions of
// files holds no list of them.
Bytes encode_accept(std::uint32_t count, const std::function<AcceptEntry(std::uint32_t)>& entry);

base::Result<SenderMessage> decode_sender_message(std::span<const std::uint8_t> body);
base::Result<ReceiverReply> decode_receiver_reply(std::span<const std::uint8_t> body);
base::Result<FileHeader> decode_file_header(std::span<const std::uint8_t> body);
base::Result<FileVerdict> decode_file_verdict(std::span<const std::uint8_t> body);
base::Result<Manifest> decode_manifest(std::span<const std::uint8_t> body);

}  // namespace tarvo::core
