#pragma once
// A received manifest kept in the bytes it arrived in, with where each entry starts: what a
// receiver holds of an offer, four bytes per entry beyond the wire's own. The offer's first frame
// is decoded into it entry by entry, and whoever reads the offer sees each entry as it is decoded
// and can refuse the offer there, before the rest is looked at.

#include "tarvo/core/protocol/messages.hpp"
#include "tarvo/core/protocol/wire.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo::core {

struct FileEntryView {
  std::string_view path;
  std::uint64_t size = 0;
  std::optional<std::uint64_t> mtime;
};

class CompactManifest {
 public:
  CompactManifest() = default;
  // The encoding of `m`, kept: for the tests of what reads a received manifest.
  static CompactManifest from(const Manifest& m);

  // One copy: a copy would be a second manifest in memory.
  CompactManifest(CompactManifest&&) noexcept = default;
  CompactManifest& operator=(CompactManifest&&) noexcept = default;
  CompactManifest(const CompactManifest&) = delete;
  CompactManifest& operator=(const CompactManifest&) = delete;

  std::string_view root_name() const { return text_at(root_at_); }
  std::uint32_t file_count() const { return static_cast<std::uint32_t>(files_.size()); }
  FileEntryView file(std::uint32_t i) const;
  std::uint32_t dir_count() const { return static_cast<std::uint32_t>(dirs_.size()); }
  std::string_view dir(std::uint32_t i) const { return text_at(dirs_[i]); }
  std::uint64_t total_bytes() const { return total_bytes_; }

  // The manifest's own encoding (integers in their shortest form, whatever form they came in), in
  // pieces: what the transfer id follows from.
  void encode_to(const std::function<void(std::span<const std::uint8_t>)>& out) const;
  // The memory it holds.
  std::size_t memory_bytes() const;
  Manifest expand() const;

 private:
  friend class FirstMessageDecoder;
  std::string_view text_at(std::uint32_t at) const;

  Bytes storage_;
  std::vector<std::uint32_t> files_, dirs_;  // where each entry starts in storage_
  std::uint32_t root_at_ = 0;
  std::uint64_t total_bytes_ = 0;
};

// What reads an offer sees of it while it is decoded; each step may refuse the offer, which ends
// the decoding at once.
class OfferVisitor {
 public:
  virtual ~OfferVisitor() = default;
  virtual std::optional<DeclineReason> version(std::uint16_t) { return std::nullopt; }
  virtual std::optional<DeclineReason> root_name(std::string_view) { return std::nullopt; }
  virtual std::optional<DeclineReason> file(const FileEntryView&) { return std::nullopt; }
  virtual std::optional<DeclineReason> dir(std::string_view) { return std::nullopt; }
  virtual std::optional<DeclineReason> end(const CompactManifest&) { return std::nullopt; }
  // Room for `bytes` more of the decoded manifest's index; false refuses the offer as too large.
  virtual bool reserve(std::size_t) { return true; }
  // How many entries a list announces, as far as the frame's bytes can hold them.
  virtual void expect(std::uint64_t) {}
};

struct CompactOffer {
  std::uint16_t protocol_version = kProtocolVersion;
  TransferId transfer_id{};
  CompactManifest manifest;
  std::optional<std::string> offer_text;
};
// An offer refused while it was decoded.
struct RefusedOffer {
  std::uint16_t protocol_version = kProtocolVersion;
  DeclineReason reason;
};
using FirstSenderMessage = std::variant<CompactOffer, Done, RefusedOffer>;

// The first message of a sender decoded as its frame's body arrives: each decode() goes as far as
// the bytes that came allow, so that an offer is refused at its first refused entry however much
// of it was announced, and no byte is decoded twice. The body's buffer becomes the manifest's.
// Errors are the decoding's own (the message is malformed); refusals come back as RefusedOffer.
class FirstMessageDecoder {
 public:
  FirstMessageDecoder(std::uint32_t length, OfferVisitor& visitor);

  // Bytes of the body still to come.
  std::size_t missing() const { return length_ - arrived_; }
  // Room at the end of what arrived for up to `bytes` more (fewer when fewer are missing); then
  // arrived() with how many were put there.
  std::span<std::uint8_t> room(std::size_t bytes);
  void arrived(std::size_t n) { arrived_ += n; }
  // The whole body at once.
  void arrived_whole(Bytes body);
  std::size_t undecoded() const { return arrived_ - pos_; }
  // The offer's transfer id once it has been decoded.
  std::optional<TransferId> transfer_id() const {
    return phase_ > Phase::id ? std::optional<TransferId>(id_) : std::nullopt;
  }

  // The message once it is whole or refused; nothing while more of it must come.
  base::Result<std::optional<FirstSenderMessage>> decode();

 private:
  enum class Phase { kind, version, id, root, file_count, files, dir_count, dirs, total, text };
  base::Result<std::optional<FirstSenderMessage>> step(wire::Decoder& d);

  OfferVisitor& visitor_;
  const std::size_t length_;
  std::size_t arrived_ = 0, pos_ = 0;
  Phase phase_ = Phase::kind;
  CompactManifest m_;
  std::uint16_t version_ = 0;
  TransferId id_{};
  std::uint64_t left_ = 0;  // entries of the current list still to come
  std::size_t manifest_end_ = 0;
};

// The same over a whole body.
base::Result<FirstSenderMessage> decode_first_sender_message(Bytes body, OfferVisitor& visitor);

}  // namespace tarvo::core
