#include "protocol/compact_manifest.hpp"

#include "protocol/wire.hpp"

#include <algorithm>

namespace tarvo::core {
namespace {

using wire::Decoder;

// An index grows in steps it asks the visitor for, so that its memory is counted as it is taken.
bool room_for_one(std::vector<std::uint32_t>& index, OfferVisitor& visitor) {
  if (index.size() < index.capacity()) return true;
  const std::size_t more = std::max<std::size_t>(index.capacity(), 1024);
  if (!visitor.reserve(more * sizeof(std::uint32_t))) return false;
  index.reserve(index.capacity() + more);
  return true;
}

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

class CompactDecoding {
 public:
  static base::Result<FirstSenderMessage> run(Bytes body, OfferVisitor& visitor) {
    CompactManifest m;
    m.storage_ = std::move(body);
    Decoder d(m.storage_);
    TARVO_TRY(kind, d.variant(2));
    if (kind == 1) return FirstSenderMessage(Done{});
    TARVO_TRY(version, d.u16());
    auto refused = [version](DeclineReason reason) {
      return FirstSenderMessage(RefusedOffer{version, std::move(reason)});
    };
    if (auto no = visitor.version(version)) return refused(std::move(*no));
    TARVO_TRY(id, d.fixed<16>());

    m.root_at_ = static_cast<std::uint32_t>(d.position());
    TARVO_TRY(root, d.text_view());
    if (auto no = visitor.root_name(root)) return refused(std::move(*no));
    const DeclineReason too_large{DeclineReason::Kind::too_large, {}};
    TARVO_TRY(files, d.count());
    for (std::uint64_t i = 0; i < files; ++i) {
      const auto at = static_cast<std::uint32_t>(d.position());
      TARVO_TRY(entry, file_entry_at(d, true));
      if (!room_for_one(m.files_, visitor)) return refused(too_large);
      m.files_.push_back(at);
      if (auto no = visitor.file(entry)) return refused(std::move(*no));
    }
    TARVO_TRY(dirs, d.count());
    for (std::uint64_t i = 0; i < dirs; ++i) {
      const auto at = static_cast<std::uint32_t>(d.position());
      TARVO_TRY(dir, d.text_view());
      if (!room_for_one(m.dirs_, visitor)) return refused(too_large);
      m.dirs_.push_back(at);
      if (auto no = visitor.dir(dir)) return refused(std::move(*no));
    }
    TARVO_TRY(total, d.u64());
    m.total_bytes_ = total;
    const std::size_t manifest_end = d.position();
    TARVO_TRY(has_text, d.present());
    std::optional<std::string> offer_text;
    if (has_text) {
      TARVO_TRY(text, d.text());
      offer_text = std::move(text);
    }
    if (auto no = visitor.end(m)) return refused(std::move(*no));
    if (m.storage_.size() - manifest_end > kKeptTailBytes) {
      m.storage_.resize(manifest_end);
      m.storage_.shrink_to_fit();
    }
    return FirstSenderMessage(CompactOffer{version, id, std::move(m), std::move(offer_text)});
  }
};

base::Result<FirstSenderMessage> decode_first_sender_message(Bytes body, OfferVisitor& visitor) {
  return CompactDecoding::run(std::move(body), visitor);
}

CompactManifest CompactManifest::from(const Manifest& m) {
  OfferVisitor everything;
  auto decoded = decode_first_sender_message(encode_sender_message(Offer{kProtocolVersion, {}, m, std::nullopt}),
                                             everything);
  return std::move(std::get<CompactOffer>(decoded.value()).manifest);
}

std::string_view CompactManifest::text_at(std::uint32_t at) const {
  Decoder d{std::span<const std::uint8_t>(storage_).subspan(at)};
  return d.text_view(false).value();
}

FileEntryView CompactManifest::file(std::uint32_t i) const {
  Decoder d{std::span<const std::uint8_t>(storage_).subspan(files_[i])};
  return file_entry_at(d, false).value();
}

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
  return storage_.capacity() + (files_.capacity() + dirs_.capacity()) * sizeof(std::uint32_t);
}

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
