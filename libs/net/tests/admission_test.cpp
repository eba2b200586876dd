#include "detail/admission.hpp"

#include <gtest/gtest.h>

namespace tarvo::net::detail {
namespace {

using boost::asio::ip::make_address;
using V = Admission::Verdict;

TEST(Admission, RetryPastTheThresholdsAndRefusalAtTheCaps) {
  EndpointLimits l;
  l.max_half_open = 6;
  l.max_half_open_per_addr = 4;
  l.retry_threshold = 4;
  l.retry_threshold_per_addr = 2;
  l.max_incoming = 8;
  const auto a = make_address("127.0.0.2"), b = make_address("127.0.0.3"), c = make_address("::1");

  struct Step {
    const char* what;
    std::vector<boost::asio::ip::address> open;  // half-open handshakes added before the check
    boost::asio::ip::address from;
    bool validated;
    V expected;
  };
  const std::vector<Step> steps = {
      {"quiet endpoint", {}, a, false, V::accept},
      {"address at its retry threshold", {a, a}, a, false, V::retry},
      {"proven address passes", {}, a, true, V::accept},
      {"another address", {}, b, false, V::accept},
      {"total at the retry threshold", {b, c}, c, false, V::retry},
      {"proven below the caps", {}, c, true, V::accept},
      {"address at its cap", {a, a}, a, true, V::refuse},
      {"total at the cap", {}, c, true, V::refuse},
  };
  Admission adm(l);
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    for (const auto& o : s.open) adm.open_half(o);
    EXPECT_EQ(adm.verdict(s.from, s.validated), s.expected);
  }
  EXPECT_EQ(adm.half_open(), 6u);
  std::string_view why;
  EXPECT_EQ(adm.verdict(c, true, &why), V::refuse);
  EXPECT_EQ(why, kTooManyHandshakes);
  // Places come back as handshakes end.
  for (const auto& o : {a, a, a, a, b, c}) adm.close_half(o);
  EXPECT_EQ(adm.half_open(), 0u);
  EXPECT_EQ(adm.verdict(a, false), V::accept);
}

TEST(Admission, OpenConnectionsPerPeerAndInTotal) {
  EndpointLimits l;
  l.max_incoming = 3;
  l.max_incoming_per_peer = 2;
  const EndpointId p = SecretKey::generate().public_key(), q = SecretKey::generate().public_key();
  Admission adm(l);
  EXPECT_FALSE(adm.open_incoming(p));
  EXPECT_FALSE(adm.open_incoming(p));
  EXPECT_EQ(adm.open_incoming(p), kTooManyFromPeer);
  EXPECT_FALSE(adm.open_incoming(q));
  EXPECT_EQ(adm.open_incoming(q), kTooManyConnections);
  // Open connections and handshakes share the total: a full endpoint takes no new handshake.
  std::string_view why;
  EXPECT_EQ(adm.verdict(make_address("127.0.0.1"), true, &why), V::refuse);
  EXPECT_EQ(why, kTooManyConnections);
  adm.close_incoming(p);
  EXPECT_FALSE(adm.open_incoming(p));
}

}  // namespace
}  // namespace tarvo::net::detail
