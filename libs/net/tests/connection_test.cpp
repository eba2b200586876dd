#include "endpoint_fixture.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/time.hpp"

#include <gmock/gmock.h>

namespace tarvo::net::testing {
namespace {

using base::Task;
using namespace std::chrono_literals;

TEST_F(TwoEndpoints, HandshakeAuthenticatesBothSides) {
  auto [out, in] = connect();
  EXPECT_EQ(out.remote_id(), b.id());
  EXPECT_EQ(in.remote_id(), a.id());
  EXPECT_EQ(out.alpn(), kAlpn);
  EXPECT_EQ(in.alpn(), kAlpn);
  auto paths = out.paths();
  ASSERT_EQ(paths.size(), 1u);
  EXPECT_TRUE(paths[0].selected);
  EXPECT_EQ(std::get<IpAddr>(paths[0].remote), *loopback_addr(b).ip_addrs().begin());
}

TEST_F(TwoEndpoints, EchoOverOneStream) {
  auto [out, in] = connect();
  rt.block_on([&]() -> Task<void> {
    CO_REQUIRE(s, co_await out.open_bi());
    const std::vector<std::uint8_t> msg = {1, 2, 3, 4, 5};
    CO_REQUIRE_OK(co_await s->first.write_all(msg));
    CO_REQUIRE_OK(co_await s->first.finish());

    CO_REQUIRE(r, co_await in.accept_bi());
    std::vector<std::uint8_t> got(5);
    CO_REQUIRE_OK(co_await r->second.read_exact(got));
    EXPECT_EQ(got, msg);
    std::uint8_t more[4];
    CO_REQUIRE(n, co_await r->second.read_some(more));
    EXPECT_EQ(*n, 0u);  // end of stream
    CO_REQUIRE_OK(co_await r->first.write_all(got));
    CO_REQUIRE_OK(co_await r->first.finish());

    std::vector<std::uint8_t> back(6);
    auto e = co_await s->second.read_exact(back);
    EXPECT_FALSE(e);
    if (!e) {
      EXPECT_EQ(e.error().message(), "stream ended after 5 of 6 bytes");
    }
  }());
}

}  // namespace
}  // namespace tarvo::net::testing
