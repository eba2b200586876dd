// Feeds arbitrary bytes to the multicast DNS decoder and to what reads a decoded message. What
// decodes encodes again, unless it grows past the size limit (the encoder does not compress
// names), and decodes to the same message.
#include "mdns/message.hpp"
#include "mdns/records.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::net::mdns;
  auto m = decode(std::span<const std::uint8_t>(data, size));
  if (!m) return 0;
  // Any id will do: the readers only compare names.
  const tarvo::net::EndpointId id;
  (void)addresses_in(*m, "tarvo", id);
  (void)asks_for(*m, "tarvo", id);
  auto encoded = encode(*m);
  if (!encoded) {
    if (encoded.error().message().find("too large") != std::string::npos) return 0;
    std::fprintf(stderr, "decoded message does not encode: %s\n", encoded.error().chain().c_str());
    std::abort();
  }
  auto again = decode(*encoded);
  if (!again || !(*again == *m)) {
    std::fprintf(stderr, "decoded message does not encode to itself\n");
    std::abort();
  }
  return 0;
}
