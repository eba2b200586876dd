/*
 * Tests how ConnTable finds connections by destination id, and by a stateless reset token at a
 * packet's end, and how forget and close_all end that lookup. The fixture adds two named
 * connections, a and b, before each test. Ids are then attached with add_cid and retired with
 * retire_cid; tokens are set with set_reset_tokens, whose later call replaces an earlier one. A
 * forgotten connection, or one added after close_all, is expected to be found by nothing.
 */
#include "detail/conn_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace tarvo::net::detail {
namespace {

struct TabledConn {
  std::string name;
};
using TestTable = ConnTable<TabledConn>;

// An id of kCidLen bytes all equal to b, so distinct b give distinct ids.
std::vector<std::uint8_t> test_cid(std::uint8_t b) { return std::vector<std::uint8_t>(kCidLen, b); }

ResetToken test_token(std::uint8_t b) {
  ResetToken t;
  t.fill(b);
  return t;
}

// A packet to `dcid` whose last bytes are `tail`, as a stateless reset's token would be.
std::vector<std::uint8_t> packet_ending_in(bool short_header, const std::vector<std::uint8_t>& dcid,
                                           const ResetToken& tail) {
  // Laid out as a header byte, the dcid, 24 filler bytes, then the token; 0x40 and 0xc0 give the
  // QUIC short and long header forms.
  std::vector<std::uint8_t> p(1 + dcid.size() + 24 + tail.size(), 0xee);
  p[0] = short_header ? 0x40 : 0xc0;
  std::copy(dcid.begin(), dcid.end(), p.begin() + 1);
  std::copy(tail.begin(), tail.end(), p.end() - static_cast<std::ptrdiff_t>(tail.size()));
  return p;
}

std::string conn_found(const TestTable& t, const std::vector<std::uint8_t>& dcid,
                       std::span<const std::uint8_t> pkt) {
  auto c = t.find(dcid, pkt);
  return c ? c->name : "none";
}

// A table holding two connections, a and b, known by no id yet.
class ConnTableTest : public ::testing::Test {
 protected:
  ConnTableTest() {
    t.add(a);
    t.add(b);
  }
  TestTable t;
  std::shared_ptr<TabledConn> a = std::make_shared<TabledConn>(TabledConn{"a"});
  std::shared_ptr<TabledConn> b = std::make_shared<TabledConn>(TabledConn{"b"});
};

TEST_F(ConnTableTest, APacketFindsTheConnectionItsIdOrResetTokenLeadsTo) {
  t.add_cid(*a, test_cid(1));
  t.add_cid(*a, test_cid(2));
  t.add_cid(*b, test_cid(3));
  t.retire_cid(*a, test_cid(2));
  t.set_reset_tokens(*a, {test_token(13)});
  // The second call replaces a's tokens, so 13 leads nowhere afterwards.
  t.set_reset_tokens(*a, {test_token(10)});
  t.set_reset_tokens(*b, {test_token(11)});

  struct Case {
    const char* what;
    bool short_header;
    std::uint8_t dcid, tail;
    const char* conn;
  };
  // No connection holds id 9, so in those cases only the token at the end can lead anywhere.
  const Case cases[] = {
      {"an id it holds", true, 1, 0, "a"},
      {"an id of another", false, 3, 0, "b"},
      {"an id it retired", true, 2, 0, "none"},
      {"no id, its peer's reset token at the end", true, 9, 10, "a"},
      {"no id, a reset token its peer no longer holds", true, 9, 13, "none"},
      {"no id, a long header with a reset token at the end", false, 9, 10, "none"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(conn_found(t, test_cid(c.dcid),
                         packet_ending_in(c.short_header, test_cid(c.dcid), test_token(c.tail))),
              c.conn)
        << c.what;
  // Too short to end in a token: found by nothing.
  const std::vector<std::uint8_t> tiny{0x40, 10, 10, 10};
  EXPECT_EQ(conn_found(t, test_cid(9), tiny), "none");
}

TEST_F(ConnTableTest, AForgottenConnectionIsFoundByNothingItHeldAndTakesNoOtherWithIt) {
  t.add_cid(*a, test_cid(1));
  t.add_cid(*b, test_cid(2));
  t.set_reset_tokens(*a, {test_token(10), test_token(12)});
  // A peer's tokens are its own choice: b's peer names one that a's peer named too.
  t.set_reset_tokens(*b, {test_token(12)});

  // Forgetting a drops its ids and tokens but leaves token 12 leading to b, which set it too.
  t.forget(*a);
  EXPECT_EQ(t.size(), 1u);
  EXPECT_EQ(conn_found(t, test_cid(1), packet_ending_in(true, test_cid(1), test_token(0))), "none");
  EXPECT_EQ(conn_found(t, test_cid(9), packet_ending_in(true, test_cid(9), test_token(10))),
            "none");
  EXPECT_EQ(conn_found(t, test_cid(9), packet_ending_in(true, test_cid(9), test_token(12))), "b");
  EXPECT_EQ(conn_found(t, test_cid(2), packet_ending_in(true, test_cid(2), test_token(0))), "b");

  // What a forgotten connection still says leads nowhere.
  t.add_cid(*a, test_cid(5));
  t.set_reset_tokens(*a, {test_token(14)});
  EXPECT_EQ(conn_found(t, test_cid(5), packet_ending_in(true, test_cid(5), test_token(14))),
            "none");
  // The calls on forgotten a added nothing: only b is counted.
  EXPECT_EQ(t.size(), 1u);
}

TEST_F(ConnTableTest, ClosingHandsEveryConnectionOverAndTakesNoneAfter) {
  t.add_cid(*a, test_cid(1));
  t.set_reset_tokens(*b, {test_token(10)});

  // Both are handed back, in no fixed order.
  auto all = t.close_all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_TRUE((all[0] == a && all[1] == b) || (all[0] == b && all[1] == a));
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(conn_found(t, test_cid(1), packet_ending_in(true, test_cid(1), test_token(10))),
            "none");

  auto late = std::make_shared<TabledConn>(TabledConn{"late"});
  t.add(late);
  t.add_cid(*late, test_cid(2));
  // A connection added after close_all is neither counted nor found.
  EXPECT_EQ(t.size(), 0u);
  EXPECT_EQ(conn_found(t, test_cid(2), packet_ending_in(true, test_cid(2), test_token(0))), "none");
}

}  // namespace
}  // namespace tarvo::net::detail
