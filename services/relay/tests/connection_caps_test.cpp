// Which connection gives way to a newcomer where a cap is reached, at times the test chooses.

#include "connection_caps.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::relay {
namespace {

using namespace std::chrono_literals;

// Connections numbered in order of arrival, and the ones that were told to give way.
class Arrivals {
 public:
  explicit Arrivals(ConnectionLimits limits) : caps_(limits) {}

  // A connection from `addr` at second `s`; its number, or -1 when it was refused.
  int admit(const std::string& addr, int s) {
    const int n = static_cast<int>(places_.size());
    places_.push_back(caps_.admit(
        boost::asio::ip::make_address(addr), [this, n] { gone_.push_back(n); }, at(s)));
    return places_.back() ? n : -1;
  }
  // A connection from `addr` that proves its key at second `s`.
  int proven(const std::string& addr, int s) {
    const int n = admit(addr, s);
    if (n >= 0) {
      EXPECT_TRUE(places_[n]->proven([this, n] { gone_.push_back(n); }, at(s)));
    }
    return n;
  }
  void relayed(int n, int s) { places_[n]->relayed(at(s)); }
  void leave(int n) { places_[n].reset(); }
  std::optional<ConnectionCaps::Place>& place(int n) { return places_[n]; }
  const std::vector<int>& gone() const { return gone_; }
  ConnectionCaps& caps() { return caps_; }

 private:
  static ConnectionCaps::Clock::time_point at(int s) {
    return ConnectionCaps::Clock::time_point(1h + std::chrono::seconds(s));
  }
  ConnectionCaps caps_;
  std::deque<std::optional<ConnectionCaps::Place>> places_;
  std::vector<int> gone_;
};

TEST(ConnectionCaps, TheOldestHandshakeOfTheAddressOrOfTheBusiestOneGivesWay) {
  Arrivals a({.total = 100, .per_addr = 100, .unproven = 4, .unproven_per_addr = 2});
  const int a0 = a.admit("10.0.0.1", 0), a1 = a.admit("10.0.0.1", 1);
  // The address is full: its oldest goes, not the one that came after it.
  EXPECT_GE(a.admit("10.0.0.1", 2), 0);
  EXPECT_EQ(a.gone(), std::vector<int>{a0});
  // The relay is full: the address with the most handshakes gives way, not the lone ones.
  EXPECT_GE(a.admit("10.0.0.2", 3), 0);
  EXPECT_GE(a.admit("10.0.0.3", 4), 0);
  EXPECT_GE(a.admit("10.0.0.4", 5), 0);
  EXPECT_EQ(a.gone(), (std::vector<int>{a0, a1}));
  EXPECT_FALSE(a.place(a0)->proven([] {}, {})) << "a connection that gave way proves nothing";
  EXPECT_EQ(a.caps().counts().unproven, 4u);
  EXPECT_EQ(a.caps().counts(boost::asio::ip::make_address("10.0.0.1")).all, 1u);
}

TEST(ConnectionCaps, OnAFullAddressAHandshakeThenTheLongestIdleLinkGivesWayButNoActiveOne) {
  Arrivals a(
      {.total = 100, .per_addr = 3, .unproven = 100, .unproven_per_addr = 100, .idle_after = 30s});
  const int idle = a.proven("10.0.0.1", 0), active = a.proven("10.0.0.1", 0);
  const int silent = a.admit("10.0.0.1", 0);
  a.relayed(active, 90);
  const int first = a.proven("10.0.0.1", 100);
  const int second = a.proven("10.0.0.1", 100);
  EXPECT_EQ(a.gone(), (std::vector<int>{silent, idle}));
  // Three links that relayed within the window, or have just come: nobody gives way.
  EXPECT_EQ(a.admit("10.0.0.1", 100), -1);
  // Another address is not held back by this one; a link that leaves gives its place back.
  EXPECT_GE(a.admit("10.0.0.2", 100), 0);
  a.leave(first);
  EXPECT_GE(a.admit("10.0.0.1", 100), 0);
  EXPECT_EQ(a.gone().size(), 2u);
  (void)second;
}

TEST(ConnectionCaps, OnAFullRelayAnIdleLinkGivesWayThenTheBusiestAddressToALighterOne) {
  Arrivals a(
      {.total = 6, .per_addr = 100, .unproven = 100, .unproven_per_addr = 100, .idle_after = 30s});
  std::vector<int> heavy;
  for (int i = 0; i < 4; ++i) heavy.push_back(a.proven("10.0.0.1", 0));
  const int lone_idle = a.proven("10.0.0.2", 0), lone_active = a.proven("10.0.0.3", 0);
  for (int n : heavy) a.relayed(n, 95);
  a.relayed(lone_active, 95);

  // The link idle the longest gives way, whichever address it is of.
  heavy.push_back(a.proven("10.0.0.1", 100));
  EXPECT_GE(heavy.back(), 0);
  EXPECT_EQ(a.gone(), std::vector<int>{lone_idle});
  // No link is idle now: the busiest address takes nobody's place...
  EXPECT_EQ(a.proven("10.0.0.1", 100), -1);
  // ...but gives way, active as its links are, while it holds more than one place beyond the
  // newcomer's address.
  for (const char* addr : {"10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7"})
    EXPECT_GE(a.proven(addr, 100), 0) << addr;
  ASSERT_EQ(a.gone().size(), 5u);
  for (std::size_t i = 1; i < a.gone().size(); ++i)
    EXPECT_NE(std::find(heavy.begin(), heavy.end(), a.gone()[i]), heavy.end()) << a.gone()[i];
  EXPECT_EQ(a.proven("10.0.0.8", 100), -1) << "every address holds one place";
}

TEST(ConnectionCaps, AnIpv6SiteIsOneSource) {
  Arrivals a(
      {.total = 100, .per_addr = 2, .unproven = 100, .unproven_per_addr = 100, .idle_after = 1h});
  EXPECT_GE(a.proven("2001:db8:0:1::1", 0), 0);
  EXPECT_GE(a.proven("2001:db8:0:2::1", 0), 0);
  EXPECT_EQ(a.proven("2001:db8:0:3::9", 0), -1) << "another /64 of the same /56";
  EXPECT_GE(a.proven("2001:db8:0:100::1", 0), 0) << "another /56";
  EXPECT_GE(a.proven("::ffff:192.0.2.1", 0), 0);
  EXPECT_GE(a.proven("192.0.2.1", 0), 0);
  EXPECT_EQ(a.proven("192.0.2.1", 0), -1) << "an IPv4-mapped address is the IPv4 one";
}

}  // namespace
}  // namespace tarvo::relay
