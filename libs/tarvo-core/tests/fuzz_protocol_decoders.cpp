// Feeds arbitrary bytes to every protocol decoder and to the frame length check. What decodes must
// encode back to the bytes it was read from (decoders ignore what follows the message), so that a
// message has one encoding and the transfer id derived from a manifest is the same on both sides.
#include "protocol/frame.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

void check_round_trip(std::span<const std::uint8_t> in, const tarvo::core::Bytes& encoded, const char* what) {
  if (encoded.size() <= in.size() && std::equal(encoded.begin(), encoded.end(), in.begin())) return;
  std::fprintf(stderr, "%s: %zu decoded bytes encode differently (%zu bytes)\n", what, in.size(),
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
  if (auto m = decode_sender_message(in); m.ok()) check_round_trip(in, encode_sender_message(*m), "sender message");
  if (auto r = decode_receiver_reply(in); r.ok()) check_round_trip(in, encode_receiver_reply(*r), "receiver reply");
  if (auto h = decode_file_header(in); h.ok()) check_round_trip(in, encode_file_header(*h), "file header");
  if (auto v = decode_file_verdict(in); v.ok()) check_round_trip(in, encode_file_verdict(*v), "file verdict");
  if (auto m = decode_manifest(in); m.ok()) check_round_trip(in, encode_manifest(*m), "manifest");
  return 0;
}
