/*
 * Decodes a sender's first message as its body arrives. The message is either a Done or an offer
 * whose manifest stays in encoded form: one byte buffer, plus vectors of offsets to each file and
 * directory entry. FirstMessageDecoder steps through a phase machine one field or entry at a time,
 * and asks the visitor after each one so that it can refuse early or deny memory growth. The
 * caller fills the buffer through room, or hands over a whole body with arrived_whole, and then
 * calls decode until it yields a message. CompactManifest reads entries back from those offsets,
 * re-encodes them in pieces, or expands them into a Manifest.
 */
#include "tarvo/core/protocol/compact_manifest.hpp"

#include "tarvo/core/protocol/wire.hpp"

#include <algorithm>

namespace tarvo::core {
namespace {

using wire::Decoder;

// An index grows in steps it asks the visitor for, so that its memory is counted as it is taken.
bool room_for_one(std::vector<std::uint32_t>& index, OfferVisitor& visitor) {
  // With spare capacity, push_back cannot reallocate, so there is no new memory to count.
  if (index.size() < index.capacity()) return true;
  // Growth doubles the capacity, by at least 1024 entries; a capacity of 2048 asks the visitor for
  // 2048 more entries, which is 8192 bytes.
  const std::size_t more = std::max<std::size_t>(index.capacity(), 1024);
  if (!visitor.reserve(more * sizeof(std::uint32_t))) return false;
  index.reserve(index.capacity() + more);
  return true;
}

// A list's announced entries, as many as `bytes` can hold at `smallest` bytes each; the index is
// made that large at once when there is room, rather than growing in steps.
std::uint64_t expected(std::uint64_t count, std::size_t bytes, std::size_t smallest,
                       std::vector<std::uint32_t>& index, OfferVisitor& visitor) {
  // The cap keeps a huge announced count in a short body from reserving much: a count of 1,000,000
  // with 300 bytes left, at 3 bytes each, gives 300.
  const std::uint64_t n = std::min<std::uint64_t>(count, bytes / smallest);
  // If the visitor declines this reservation, the index still grows later in room_for_one steps.
  if (n > index.capacity() && visitor.reserve((n - index.capacity()) * sizeof(std::uint32_t)))
    index.reserve(static_cast<std::size_t>(n));
  visitor.expect(n);
  return n;
}

// UTF-8 is checked while decoding incoming bytes and skipped when stored entries are read again.
base::Result<FileEntryView> file_entry_at(Decoder& d, bool check_utf8) {
  FileEntryView f;
  TARVO_TRY(path, d.text_view(check_utf8));
  TARVO_TRY(size, d.u64());
  TARVO_TRY(has_mtime, d.present());
  f.path = path;
  f.size = size;
  if (has_mtime) {
    TARVO_TRY(mtime, d.u64());
    f.mtime = mtime;
  }
  return f;
}

// The body's bytes after the manifest and the offer text are let go when they are many.
constexpr std::size_t kKeptTailBytes = 64 * 1024;

}  // namespace

FirstMessageDecoder::FirstMessageDecoder(std::uint32_t length, OfferVisitor& visitor)
    : visitor_(visitor), length_(length) {
  // The address space for the whole body, so that it never moves as it grows; its memory is
  // taken only as bytes arrive.
  m_.storage_.reserve(length);
}

// Returns the body past what has arrived, enlarged by at most the bytes still missing, for the
// caller to fill.
std::span<std::uint8_t> FirstMessageDecoder::room(std::size_t bytes) {
  auto& body = m_.storage_;
  body.resize(arrived_ + std::min(bytes, missing()));
  return std::span(body).subspan(arrived_);
}

// Replaces the incremental buffer with a complete body; its whole size counts as arrived.
void FirstMessageDecoder::arrived_whole(Bytes body) {
  m_.storage_ = std::move(body);
  arrived_ = m_.storage_.size();
}

base::Result<std::optional<FirstSenderMessage>> FirstMessageDecoder::decode() {
  for (;;) {
    // One field or entry at a time; one that has not fully come yet is read again once it has.
    Decoder d(std::span<const std::uint8_t>(m_.storage_).first(arrived_), pos_);
    auto stepped = step(d);
    if (!stepped.ok()) {
      // Running short before the announced length has arrived means waiting: an empty optional
      // asks for more bytes and another call. Running short once everything has arrived is a real
      // error.
      if (d.ran_out() && arrived_ < length_) return std::optional<FirstSenderMessage>{};
      return std::move(stepped).error();
    }
    // pos_ moves only after a step succeeds, so a partly arrived field is read again from its
    // start next time.
    pos_ = d.position();
    // A step that only advances the phase yields an empty optional, and the loop goes on to the
    // next field.
    if (*stepped) return stepped;
  }
}

base::Result<std::optional<FirstSenderMessage>> FirstMessageDecoder::step(Decoder& d) {
  using Out = std::optional<FirstSenderMessage>;
  auto refused = [this](DeclineReason reason) { return Out(RefusedOffer{version_, std::move(reason)}); };
  const DeclineReason too_large{DeclineReason::Kind::too_large, {}};
  switch (phase_) {
    case Phase::kind: {
      TARVO_TRY(kind, d.variant(2));
      if (kind == 1) return Out(Done{});
      phase_ = Phase::version;
      return Out{};
    }
    case Phase::version: {
      TARVO_TRY(version, d.u16());
      version_ = version;
      // A reason from the visitor ends decoding with a RefusedOffer that carries the version,
      // rather than an error.
      if (auto no = visitor_.version(version)) return refused(std::move(*no));
      phase_ = Phase::id;
      return Out{};
    }
    case Phase::id: {
      TARVO_TRY(id, d.fixed<16>());
      id_ = id;
      phase_ = Phase::root;
      return Out{};
    }
    case Phase::root: {
      const auto at = static_cast<std::uint32_t>(d.position());
      TARVO_TRY(root, d.text_view());
      // Only the offset of the root text into the body is kept, not a copy.
      m_.root_at_ = at;
      if (auto no = visitor_.root_name(root)) return refused(std::move(*no));
      phase_ = Phase::file_count;
      return Out{};
    }
    case Phase::file_count: {
      TARVO_TRY(files, d.count());
      // A file entry takes at least three bytes: path length, size, mtime marker.
      expected(files, length_ - d.position(), 3, m_.files_, visitor_);
      left_ = files;
      phase_ = Phase::files;
      return Out{};
    }
    case Phase::files: {
      // A count of zero moves straight on to the next phase.
      if (left_ == 0) {
        phase_ = Phase::dir_count;
        return Out{};
      }
      const auto at = static_cast<std::uint32_t>(d.position());
      TARVO_TRY(entry, file_entry_at(d, true));
      // The entry is fully decoded before the index grows, so an incomplete entry costs no memory;
      // the recorded offset is where the entry starts.
      if (!room_for_one(m_.files_, visitor_)) return refused(too_large);
      m_.files_.push_back(at);
      --left_;
      if (auto no = visitor_.file(entry)) return refused(std::move(*no));
      return Out{};
    }
    case Phase::dir_count: {
      TARVO_TRY(dirs, d.count());
      expected(dirs, length_ - d.position(), 2, m_.dirs_, visitor_);
      left_ = dirs;
      phase_ = Phase::dirs;
      return Out{};
    }
    case Phase::dirs: {
      if (left_ == 0) {
        phase_ = Phase::total;
        return Out{};
      }
      const auto at = static_cast<std::uint32_t>(d.position());
      TARVO_TRY(dir, d.text_view());
      if (!room_for_one(m_.dirs_, visitor_)) return refused(too_large);
      m_.dirs_.push_back(at);
      --left_;
      if (auto no = visitor_.dir(dir)) return refused(std::move(*no));
      return Out{};
    }
    case Phase::total: {
      TARVO_TRY(total, d.u64());
      m_.total_bytes_ = total;
      // manifest_end_ marks where the manifest stops and the offer text starts, for the trim
      // below.
      manifest_end_ = d.position();
      phase_ = Phase::text;
      return Out{};
    }
    case Phase::text: {
      // The marker and the text are read together: the offer ends with them.
      TARVO_TRY(has_text, d.present());
      std::optional<std::string> offer_text;
      if (has_text) {
        TARVO_TRY(text, d.text());
        offer_text = std::move(text);
      }
      if (auto no = visitor_.end(m_)) return refused(std::move(*no));
      // When more than 64 KiB follows the manifest, storage is cut back to the manifest and its
      // spare capacity released; the offer text was already copied out.
      if (m_.storage_.size() - manifest_end_ > kKeptTailBytes) {
        m_.storage_.resize(manifest_end_);
        m_.storage_.shrink_to_fit();
      }
      // m_ is moved out here, so the decoder has nothing left after producing an offer.
      return Out(CompactOffer{version_, id_, std::move(m_), std::move(offer_text)});
    }
  }
  return base::Error("unreachable");
}

base::Result<FirstSenderMessage> decode_first_sender_message(Bytes body, OfferVisitor& visitor) {
  // The body's own size is used as the announced length, so a short body is reported below instead
  // of awaited.
  FirstMessageDecoder decoder(static_cast<std::uint32_t>(body.size()), visitor);
  decoder.arrived_whole(std::move(body));
  TARVO_TRY(message, decoder.decode());
  if (!message) return base::Error("the message ends early");
  return std::move(*message);
}

// Encodes the manifest as an offer and decodes it back with a default visitor; value() and get
// require that round trip to produce a CompactOffer.
CompactManifest CompactManifest::from(const Manifest& m) {
  OfferVisitor everything;
  auto decoded = decode_first_sender_message(encode_sender_message(Offer{kProtocolVersion, {}, m, std::nullopt}),
                                             everything);
  return std::move(std::get<CompactOffer>(decoded.value()).manifest);
}

std::string_view CompactManifest::text_at(std::uint32_t at) const {
  // Offsets come from a decode that already checked these bytes, so UTF-8 is not checked again.
  Decoder d{std::span<const std::uint8_t>(storage_).subspan(at)};
  return d.text_view(false).value();
}

FileEntryView CompactManifest::file(std::uint32_t i) const {
  Decoder d{std::span<const std::uint8_t>(storage_).subspan(files_[i])};
  return file_entry_at(d, false).value();
}

// Writes the root, files, directories and total in the order the decoder reads them, handing out a
// piece whenever at least 64 KiB has built up, and the rest at the end.
void CompactManifest::encode_to(const std::function<void(std::span<const std::uint8_t>)>& out) const {
  constexpr std::size_t kPiece = 64 * 1024;
  wire::Encoder e;
  auto flush = [&](bool always) {
    if (always || e.size() >= kPiece) out(e.take());
  };
  e.text(root_name());
  e.count(files_.size());
  for (std::uint32_t i = 0; i < file_count(); ++i) {
    const auto f = file(i);
    e.text(f.path);
    e.u64(f.size);
    e.present(f.mtime.has_value());
    if (f.mtime) e.u64(*f.mtime);
    flush(false);
  }
  e.count(dirs_.size());
  for (std::uint32_t i = 0; i < dir_count(); ++i) {
    e.text(dir(i));
    flush(false);
  }
  e.u64(total_bytes_);
  flush(true);
}

std::size_t CompactManifest::memory_bytes() const {
  // Counts reserved capacity rather than used size, since that is the memory actually held.
  return storage_.capacity() + (files_.capacity() + dirs_.capacity()) * sizeof(std::uint32_t);
}

// Copies every entry into owned strings, detached from storage.
Manifest CompactManifest::expand() const {
  Manifest m{std::string(root_name()), {}, {}, total_bytes_};
  for (std::uint32_t i = 0; i < file_count(); ++i) {
    const auto f = file(i);
    m.files.push_back({std::string(f.path), f.size, f.mtime});
  }
  for (std::uint32_t i = 0; i < dir_count(); ++i) m.dirs.emplace_back(dir(i));
  return m;
}

}  // namespace tarvo::core
