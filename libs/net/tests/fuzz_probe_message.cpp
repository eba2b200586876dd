// Feeds arbitrary bytes to the direct-path messages' readers: the plaintext decoder, whose output
// must encode back to the very bytes it came from, and the frame opener with a fixed key.
#include "direct/probe_message.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::net;
  using namespace tarvo::net::direct;
  const std::span<const std::uint8_t> bytes(data, size);
  if (auto m = decode_plain(bytes)) {
    const auto encoded = encode_plain(*m);
    if (!std::equal(encoded.begin(), encoded.end(), bytes.begin(), bytes.end())) {
      std::fprintf(stderr, "decoded message does not encode to its own bytes\n");
      std::abort();
    }
  }
  static const SecretKey own(SecretKey::Bytes{1});
  static const EndpointId peer = SecretKey(SecretKey::Bytes{2}).public_key();
  static const SealKey key = *SealKey::between(own, peer);
  if (auto sender = frame_sender(bytes)) {
    if (auto id = EndpointId::from_bytes(*sender)) (void)open(key, *id, bytes);
  }
  return 0;
}
