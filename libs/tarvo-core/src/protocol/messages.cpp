/*
 * Encodes and decodes the protocol's messages with the wire Encoder and Decoder. Each encode_
 * function fills a fresh Encoder and returns its bytes, and each decode_ function reads one body
 * from a fresh Decoder. Fields go in the same order both ways, so each put_/get_ helper and each
 * encode/decode pair must change together. Sum types start with a variant index, and optional
 * fields with a presence marker that the value follows only when it is set. Decoding stops at the
 * first failed read and returns that read's error through TARVO_TRY.
 */
#include "tarvo/core/protocol/messages.hpp"

#include "tarvo/core/protocol/wire.hpp"

namespace tarvo::core {
namespace {

using wire::Decoder;
using wire::Encoder;

// Layout: the root name and the file count, then for each file its path, size, presence marker and
// mtime only when set, then the dir count, each dir, and total_bytes last.
void put_manifest(Encoder& e, const Manifest& m) {
  e.text(m.root_name);
  e.count(m.files.size());
  for (const auto& f : m.files) {
    e.text(f.path);
    e.u64(f.size);
    e.present(f.mtime.has_value());
    if (f.mtime) e.u64(*f.mtime);
  }
  e.count(m.dirs.size());
  for (const auto& d : m.dirs) e.text(d);
  e.u64(m.total_bytes);
}

// Only the other kind carries text; every other kind is written as its index alone.
void put_decline_reason(Encoder& e, const DeclineReason& r) {
  e.variant(static_cast<std::uint32_t>(r.kind));
  if (r.kind == DeclineReason::Kind::other) e.text(r.text);
}

base::Result<FileEntry> get_file_entry(Decoder& d) {
  FileEntry f;
  TARVO_TRY(path, d.text());
  TARVO_TRY(size, d.u64());
  TARVO_TRY(has_mtime, d.present());
  f.path = std::move(path);
  f.size = size;
  if (has_mtime) {
    TARVO_TRY(mtime, d.u64());
    f.mtime = mtime;
  }
  return f;
}

base::Result<Manifest> get_manifest(Decoder& d) {
  Manifest m;
  TARVO_TRY(root, d.text());
  m.root_name = std::move(root);
  TARVO_TRY(files, d.count());
  // A file entry takes at least three bytes: path length, size, mtime marker.
  m.files.reserve(d.reservable(files, 3));
  // A count larger than the body holds ends in a decoder error at the first missing entry, and
  // reservable keeps the reserve from growing with the claimed count.
  for (std::uint64_t i = 0; i < files; ++i) {
    TARVO_TRY(f, get_file_entry(d));
    m.files.push_back(std::move(f));
  }
  TARVO_TRY(dirs, d.count());
  m.dirs.reserve(d.reservable(dirs));
  for (std::uint64_t i = 0; i < dirs; ++i) {
    TARVO_TRY(dir, d.text());
    m.dirs.push_back(std::move(dir));
  }
  TARVO_TRY(total, d.u64());
  m.total_bytes = total;
  return m;
}

base::Result<DeclineReason> get_decline_reason(Decoder& d) {
  // Six kinds are accepted and the index is cast straight to Kind, so Kind's order must match the
  // cast in put_decline_reason.
  TARVO_TRY(index, d.variant(6));
  DeclineReason r{static_cast<DeclineReason::Kind>(index), {}};
  if (r.kind == DeclineReason::Kind::other) {
    TARVO_TRY(text, d.text());
    r.text = std::move(text);
  }
  return r;
}

}  // namespace

Bytes encode_manifest(const Manifest& m) {
  Encoder e;
  put_manifest(e, m);
  return e.take();
}

Bytes encode_sender_message(const SenderMessage& m) {
  Encoder e;
  // Offer is written as variant 0, and any other alternative as a bare variant 1, which
  // decode_sender_message reads back as Done.
  if (const auto* offer = std::get_if<Offer>(&m)) {
    e.variant(0);
    e.u16(offer->protocol_version);
    e.bytes(offer->transfer_id);
    put_manifest(e, offer->manifest);
    e.present(offer->offer_text.has_value());
    if (offer->offer_text) e.text(*offer->offer_text);
  } else {
    e.variant(1);
  }
  return e.take();
}

namespace {

// Takes entries from a callback so that encode_accept can write an Accept without building its
// vector; entry is called once for each index from 0 to count-1, in order.
void put_accept(Encoder& e, std::size_t count, const std::function<AcceptEntry(std::uint32_t)>& entry) {
  e.count(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    const auto a = entry(i);
    e.u32(a.index);
    e.u64(a.offset);
    e.boolean(a.complete);
  }
}

}  // namespace

// Variant 0 is Accept's tag in encode_receiver_reply, so these bytes decode as a ReceiverReply
// holding an Accept.
Bytes encode_accept(std::uint32_t count, const std::function<AcceptEntry(std::uint32_t)>& entry) {
  Encoder e;
  e.variant(0);
  put_accept(e, count, entry);
  return e.take();
}

Bytes encode_receiver_reply(const ReceiverReply& m) {
  Encoder e;
  // The tag is the alternative's position in ReceiverReply, so that order must match
  // decode_receiver_reply's cases (0 Accept, 1 Decline, 2 DoneAck, 3 Pending); an alternative that
  // no branch below matches writes only its tag.
  e.variant(static_cast<std::uint32_t>(m.index()));
  if (const auto* accept = std::get_if<Accept>(&m)) {
    put_accept(e, accept->entries.size(), [accept](std::uint32_t i) { return accept->entries[i]; });
  } else if (const auto* decline = std::get_if<Decline>(&m)) {
    put_decline_reason(e, decline->reason);
  } else if (const auto* ack = std::get_if<DoneAck>(&m)) {
    e.boolean(ack->complete);
    e.count(ack->missing.size());
    for (auto i : ack->missing) e.u32(i);
  }
  return e.take();
}

Bytes encode_file_header(const FileHeader& m) {
  Encoder e;
  e.bytes(m.transfer_id);
  e.u32(m.index);
  e.u64(m.offset);
  return e.take();
}

Bytes encode_file_verdict(const FileVerdict& m) {
  Encoder e;
  e.u32(m.index);
  e.boolean(m.ok);
  return e.take();
}

base::Result<Manifest> decode_manifest(std::span<const std::uint8_t> body) {
  Decoder d(body);
  return get_manifest(d);
}

base::Result<SenderMessage> decode_sender_message(std::span<const std::uint8_t> body) {
  Decoder d(body);
  TARVO_TRY(kind, d.variant(2));
  if (kind == 1) return SenderMessage(Done{});
  Offer o;
  TARVO_TRY(version, d.u16());
  TARVO_TRY(id, d.fixed<16>());
  TARVO_TRY(manifest, get_manifest(d));
  TARVO_TRY(has_text, d.present());
  o.protocol_version = version;
  o.transfer_id = id;
  o.manifest = std::move(manifest);
  if (has_text) {
    TARVO_TRY(text, d.text());
    o.offer_text = std::move(text);
  }
  return SenderMessage(std::move(o));
}

base::Result<ReceiverReply> decode_receiver_reply(std::span<const std::uint8_t> body) {
  Decoder d(body);
  TARVO_TRY(kind, d.variant(4));
  switch (kind) {
    case 0: {
      Accept a;
      TARVO_TRY(n, d.count());
      // Each entry takes at least three bytes: index, offset and complete flag.
      a.entries.reserve(d.reservable(n, 3));
      for (std::uint64_t i = 0; i < n; ++i) {
        TARVO_TRY(index, d.u32());
        TARVO_TRY(offset, d.u64());
        TARVO_TRY(complete, d.boolean());
        a.entries.push_back({index, offset, complete});
      }
      return ReceiverReply(std::move(a));
    }
    case 1: {
      TARVO_TRY(reason, get_decline_reason(d));
      return ReceiverReply(Decline{std::move(reason)});
    }
    case 2: {
      DoneAck ack;
      TARVO_TRY(complete, d.boolean());
      TARVO_TRY(n, d.count());
      ack.complete = complete;
      ack.missing.reserve(d.reservable(n));
      for (std::uint64_t i = 0; i < n; ++i) {
        TARVO_TRY(index, d.u32());
        ack.missing.push_back(index);
      }
      return ReceiverReply(std::move(ack));
    }
    // variant(4) lets only 3 reach here, the tag written for Pending, which has no fields.
    default:
      return ReceiverReply(Pending{});
  }
}

base::Result<FileHeader> decode_file_header(std::span<const std::uint8_t> body) {
  Decoder d(body);
  TARVO_TRY(id, d.fixed<16>());
  TARVO_TRY(index, d.u32());
  TARVO_TRY(offset, d.u64());
  return FileHeader{id, index, offset};
}

base::Result<FileVerdict> decode_file_verdict(std::span<const std::uint8_t> body) {
  Decoder d(body);
  TARVO_TRY(index, d.u32());
  TARVO_TRY(ok, d.boolean());
  return FileVerdict{index, ok};
}

}  // namespace tarvo::core
