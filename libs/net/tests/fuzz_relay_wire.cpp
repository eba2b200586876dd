// Feeds arbitrary bytes to the relay protocol's decoder, which the relay server runs on what any
// client sends and the relay link on what a relay sends. What decodes has one encoding: it
// encodes back to the very bytes it came from. The ids and the key proof then go where the two
// sides take them: the server checks the proof, the link makes ids of the peers it hears of.
#include "tarvo/net/relay/wire.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <variant>

namespace {

using namespace tarvo::net;
using namespace tarvo::net::relay;

Bytes encode_again(const Message& m) {
  return std::visit(
      [](const auto& v) {
        if constexpr (std::is_same_v<std::decay_t<decltype(v)>, Datagrams>) {
          Bytes out{static_cast<std::uint8_t>(MsgType::datagrams)};
          for (const auto& r : v.records) append_record(out, r.peer, r.data);
          return out;
        } else {
          return encode(v);
        }
      },
      m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  auto m = decode(bytes);
  if (!m) return 0;
  const auto again = encode_again(*m);
  if (!std::equal(again.begin(), again.end(), bytes.begin(), bytes.end())) {
    std::fprintf(stderr, "relay message of type %u does not encode to its own bytes\n",
                 unsigned{bytes[0]});
    std::abort();
  }
  static const Nonce nonce{7};
  if (const auto* auth = std::get_if<Auth>(&*m))
    (void)verify_auth(*auth, "https://relay.example/", nonce);
  if (const auto* d = std::get_if<Datagrams>(&*m)) {
    for (const auto& r : d->records) (void)EndpointId::from_bytes(r.peer);
  }
  if (const auto* a = std::get_if<Absent>(&*m)) {
    for (const auto& id : a->ids) (void)EndpointId::from_bytes(id);
  }
  return 0;
}
