// Feeds arbitrary bytes to every protocol decoder and to the frame length check.
#include "protocol/frame.hpp"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  using namespace tarvo::core;
  if (size >= 4) (void)frame_body_length(in.first<4>());
  if (auto m = decode_sender_message(in); m.ok()) (void)encode_sender_message(*m);
  if (auto r = decode_receiver_reply(in); r.ok()) (void)encode_receiver_reply(*r);
  (void)decode_file_header(in);
  (void)decode_file_verdict(in);
  (void)decode_manifest(in);
  return 0;
}
