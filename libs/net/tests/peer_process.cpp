// A peer in its own process for the two-process tests: binds (to PORT when given), prints "port=N",
// accepts one connection and answers its first stream with N pattern bytes. "stall" sends the
// bytes but never ends the stream, so the test can kill the process mid-stream.

#include "endpoint_fixture.hpp"

#include "tarvo/base/hex.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>

using namespace tarvo;

namespace {

base::Task<int> serve(net::Endpoint ep, std::size_t bytes, bool stall) {
  auto incoming = co_await ep.accept();
  if (!incoming) co_return 2;
  auto conn = co_await incoming->complete();
  if (!conn) co_return 3;
  auto s = co_await conn->accept_bi();
  if (!s) co_return 4;
  std::array<std::uint8_t, 1> go{};
  if (!co_await s->second.read_exact(go)) co_return 5;
  const auto data = net::testing::pattern(bytes, go[0]);
  for (std::size_t off = 0; off < data.size(); off += 1 << 20) {
    const auto piece =
        std::span<const std::uint8_t>(data).subspan(off, std::min<std::size_t>(1 << 20, data.size() - off));
    if (!co_await s->first.write_all(piece)) co_return 6;
  }
  if (stall) {
    co_await base::sleep(std::chrono::hours(1));
    co_return 7;
  }
  if (!co_await s->first.finish()) co_return 8;
  const auto reason = co_await conn->closed();
  co_return reason.code == 0 && reason.reason == "done" ? 0 : 9;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s SEED_HEX BYTES finish|stall [PORT]\n", argv[0]);
    return 64;
  }
  auto seed = base::hex_decode(argv[1]);
  if (!seed || seed->size() != 32) return 64;
  net::SecretKey::Bytes b{};
  std::copy(seed->begin(), seed->end(), b.begin());
  base::Runtime rt{2};
  // The usual idle time-out: a short one would end a finishing transfer when a loaded machine
  // starves either process for a second.
  auto t = net::testing::test_transport();
  std::optional<std::uint16_t> port;
  if (argc == 5) port = static_cast<std::uint16_t>(std::strtoul(argv[4], nullptr, 10));
  auto ep = net::Endpoint::bind(rt.executor(),
                                net::EndpointOptions{net::SecretKey(b), {net::testing::kAlpn}, t, port});
  if (!ep) {
    std::fprintf(stderr, "%s\n", ep.error().chain().c_str());
    return 1;
  }
  std::printf("port=%u\n", static_cast<unsigned>(ep->bound_addrs().front().port()));
  std::fflush(stdout);
  const int rc = rt.block_on(serve(*ep, std::strtoull(argv[2], nullptr, 10),
                                   std::string_view(argv[3]) == "stall"));
  rt.block_on(ep->close());
  return rc;
}
