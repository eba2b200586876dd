// Feeds arbitrary bytes to every protocol decoder and to the frame length check. What decodes has
// one encoding: it decodes to the same message and encodes to itself again, and it is never longer
// than the bytes it was read from (decoders ignore what follows the message, and accept integers
// in a longer form than needed, as the wire allows), so that the transfer id derived from a
// manifest is the same on both sides.
#include "protocol/frame.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

template <typename M, typename Decode, typename Encode>
void check_round_trip(std::span<const std::uint8_t> in, const M& message, Decode decode, Encode encode,
                      const char* what) {
  const tarvo::core::Bytes encoded = encode(message);
  auto again = decode(std::span<const std::uint8_t>(encoded));
  if (encoded.size() <= in.size() && again.ok() && *again == message && encode(*again) == encoded) return;
  std::fprintf(stderr, "%s: %zu decoded bytes do not encode to one form (%zu bytes)\n", what, in.size(),
               encoded.size());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  using namespace tarvo::core;
  if (size >= 4) {
    auto length = frame_body_length(in.first<4>());
    if (length.ok() && frame_length_bytes(*length) != std::array<std::uint8_t, 4>{in[0], in[1], in[2], in[3]})
      std::abort();
  }
  auto decode_sender = [](std::span<const std::uint8_t> b) { return decode_sender_message(b); };
  auto decode_reply = [](std::span<const std::uint8_t> b) { return decode_receiver_reply(b); };
  auto decode_header = [](std::span<const std::uint8_t> b) { return decode_file_header(b); };
  auto decode_verdict = [](std::span<const std::uint8_t> b) { return decode_file_verdict(b); };
  auto decode_list = [](std::span<const std::uint8_t> b) { return decode_manifest(b); };
  auto encode_sender = [](const SenderMessage& m) { return encode_sender_message(m); };
  auto encode_reply = [](const ReceiverReply& m) { return encode_receiver_reply(m); };
  auto encode_header = [](const FileHeader& m) { return encode_file_header(m); };
  auto encode_verdict = [](const FileVerdict& m) { return encode_file_verdict(m); };
  auto encode_list = [](const Manifest& m) { return encode_manifest(m); };
  if (auto m = decode_sender(in); m.ok()) check_round_trip(in, *m, decode_sender, encode_sender, "sender message");
  if (auto r = decode_reply(in); r.ok()) check_round_trip(in, *r, decode_reply, encode_reply, "receiver reply");
  if (auto h = decode_header(in); h.ok()) check_round_trip(in, *h, decode_header, encode_header, "file header");
  if (auto v = decode_verdict(in); v.ok()) check_round_trip(in, *v, decode_verdict, encode_verdict, "file verdict");
  if (auto m = decode_list(in); m.ok()) check_round_trip(in, *m, decode_list, encode_list, "manifest");
  return 0;
}
