#pragma once
// Frames: a 4-byte big-endian body length, then one encoded message. Written and read over any
// stream with `write_all` / `read_exact` (the QUIC streams, and in-memory streams in tests).

#include "tarvo/base/async/task.hpp"
#include "tarvo/core/protocol/messages.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>

namespace tarvo::core {

inline constexpr std::uint32_t kMaxFrameBody = 64u * 1024 * 1024;
// The longest bodies read of the messages whose size does not depend on what they carry: a Done
// (its kind alone, at most 5 bytes), a file header (id, index, offset: at most 31), a verdict (at
// most 6), each with room for bytes a sender adds after its message, which are ignored. A reader
// of one of these refuses a longer frame before it reads any of its body.
inline constexpr std::uint32_t kMaxDoneBody = 64;
inline constexpr std::uint32_t kMaxFileHeaderBody = 256;
inline constexpr std::uint32_t kMaxFileVerdictBody = 64;
// A frame body is read in steps that start here and double, up to its length.
inline constexpr std::size_t kFrameBodyStep = 64 * 1024;
// Frames up to this body length go out in one write with their length (headers, verdicts, replies);
// a larger body is not copied for that.
inline constexpr std::size_t kOneWriteFrameBody = 64 * 1024;

template <typename Message>
struct FrameCodec;

template <>
struct FrameCodec<SenderMessage> {
  static Bytes encode(const SenderMessage& m) { return encode_sender_message(m); }
  static base::Result<SenderMessage> decode(std::span<const std::uint8_t> b) {
    return decode_sender_message(b);
  }
};
template <>
struct FrameCodec<ReceiverReply> {
  static Bytes encode(const ReceiverReply& m) { return encode_receiver_reply(m); }
  static base::Result<ReceiverReply> decode(std::span<const std::uint8_t> b) {
    return decode_receiver_reply(b);
  }
};
template <>
struct FrameCodec<FileHeader> {
  static Bytes encode(const FileHeader& m) { return encode_file_header(m); }
  static base::Result<FileHeader> decode(std::span<const std::uint8_t> b) {
    return decode_file_header(b);
  }
};
template <>
struct FrameCodec<FileVerdict> {
  static Bytes encode(const FileVerdict& m) { return encode_file_verdict(m); }
  static base::Result<FileVerdict> decode(std::span<const std::uint8_t> b) {
    return decode_file_verdict(b);
  }
};

// The frame's length field, or the limit error; nothing is allocated before this check. A reader
// that expects a short message sets a lower limit of its own.
base::Result<std::uint32_t> frame_body_length(std::span<const std::uint8_t, 4> header,
                                              std::uint32_t limit = kMaxFrameBody);
std::array<std::uint8_t, 4> frame_length_bytes(std::uint32_t length);

// Decodes a whole frame body; the decoder's error goes under "decoding frame".
template <typename Message>
base::Result<Message> decode_frame_body(std::span<const std::uint8_t> body) {
  return base::context(FrameCodec<Message>::decode(body), "decoding frame");
}

// A frame of a body that is encoded already.
template <typename SendStream>
base::Task<base::Result<void>> write_frame_body(SendStream& stream, Bytes body) {
  if (body.size() > std::numeric_limits<std::uint32_t>::max())
    co_return base::Error("frame too large");
  auto length = frame_length_bytes(static_cast<std::uint32_t>(body.size()));
  if (body.size() <= kOneWriteFrameBody) {
    // One write for the whole frame: a broken stream fails it at its first bytes, the length.
    body.insert(body.begin(), length.begin(), length.end());
    TARVO_CO_CHECK(base::context(co_await stream.write_all(body), "writing frame length"));
    co_return base::Ok{};
  }
  TARVO_CO_CHECK(base::context(co_await stream.write_all(length), "writing frame length"));
  TARVO_CO_CHECK(base::context(co_await stream.write_all(body), "writing frame"));
  co_return base::Ok{};
}

template <typename Message, typename SendStream>
base::Task<base::Result<void>> write_frame(SendStream& stream, const Message& message) {
  auto writing = write_frame_body(stream, FrameCodec<Message>::encode(message));
  co_return co_await std::move(writing);
}

// The length field of the next frame, checked against the limit.
template <typename RecvStream>
base::Task<base::Result<std::uint32_t>> read_frame_length(RecvStream& stream, std::uint32_t limit = kMaxFrameBody) {
  std::array<std::uint8_t, 4> header;
  TARVO_CO_CHECK(base::context(co_await stream.read_exact(header), "reading frame length"));
  co_return frame_body_length(header, limit);
}

// The body of a frame whose length was read, as it arrives: the buffer grows with what has come,
// so that a length announced and never sent costs nothing, and `room(bytes)` is asked before each
// step of its growth. Nothing when it refuses.
template <typename RecvStream>
base::Task<base::Result<std::optional<Bytes>>> read_frame_body_bytes(RecvStream& stream, std::uint32_t length,
                                                                     std::function<bool(std::size_t)> room) {
  Bytes body;
  while (body.size() < length) {
    const std::size_t have = body.size();
    const std::size_t next = std::min<std::size_t>(length, std::max(kFrameBodyStep, 2 * have));
    if (room && !room(next - have)) co_return std::optional<Bytes>{};
    body.resize(next);
    auto rest = std::span(body).subspan(have);
    TARVO_CO_CHECK(base::context(co_await stream.read_exact(rest), "reading frame body"));
  }
  co_return std::optional<Bytes>(std::move(body));
}

// The body of a frame whose length was read, decoded.
template <typename Message, typename RecvStream>
base::Task<base::Result<Message>> read_frame_body(RecvStream& stream, std::uint32_t length) {
  TARVO_CO_TRY(body, co_await read_frame_body_bytes(stream, length, {}));
  co_return decode_frame_body<Message>(*body);
}

template <typename Message, typename RecvStream>
base::Task<base::Result<Message>> read_frame(RecvStream& stream, std::uint32_t limit = kMaxFrameBody) {
  TARVO_CO_TRY(length, co_await read_frame_length(stream, limit));
  co_return co_await read_frame_body<Message>(stream, length);
}

}  // namespace tarvo::core
