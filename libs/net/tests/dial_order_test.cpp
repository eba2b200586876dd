/*
 * Checks InterfaceNetwork's prefix test and the order dial_order gives a peer's addresses against
 * the host's own networks.
 */
#include "detail/dial_order.hpp"

#include <gtest/gtest.h>

namespace tarvo::net::detail {
namespace {

using boost::asio::ip::make_address;

IpAddr at(const char* a, std::uint16_t port = 4000) { return {make_address(a), port}; }

TEST(InterfaceNetwork, ContainsTheAddressesUnderItsPrefix) {
  struct Case {
    const char* net;
    unsigned prefix;
    const char* addr;
    bool inside;
  };
  const Case cases[] = {
      {"192.168.1.5", 24, "192.168.1.200", true}, {"192.168.1.5", 24, "192.168.2.1", false},
      {"10.16.0.1", 12, "10.31.255.255", true},   {"10.16.0.1", 12, "10.32.0.0", false},
      {"192.168.1.5", 32, "192.168.1.5", true},   {"192.168.1.5", 32, "192.168.1.6", false},
      {"192.168.1.5", 0, "8.8.8.8", true},        {"192.168.1.5", 24, "::ffff:192.168.1.9", false},
      {"fd00::1", 64, "fd00::abcd:1", true},      {"fd00::1", 64, "fd00:0:0:1::1", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ((InterfaceNetwork{make_address(c.net), c.prefix}.contains(make_address(c.addr))), c.inside)
        << c.net << "/" << c.prefix << " " << c.addr;
}

TEST(DialOrder, AddressesOnTheHostsNetworksComeFirstInTheirOrder) {
  const std::vector<InterfaceNetwork> own = {
      {make_address("192.168.1.5"), 24}, {make_address("10.0.0.1"), 8}, {make_address("fd00::1"), 64}};
  const std::vector<IpAddr> given = {at("203.0.113.9"), at("192.168.1.7"), at("10.2.3.4"), at("192.168.2.1"),
                                     at("fd00::9"),     at("2001:db8::1"), at("192.168.1.7")};
  const std::vector<IpAddr> want = {at("192.168.1.7"), at("10.2.3.4"),    at("fd00::9"),
                                    at("203.0.113.9"), at("192.168.2.1"), at("2001:db8::1")};
  EXPECT_EQ(dial_order(given, own), want);
  // With no networks of its own, the given order stays, and only the trailing duplicate is
  // dropped.
  EXPECT_EQ(dial_order(given, {}), (std::vector<IpAddr>(given.begin(), given.end() - 1)));
}

}  // namespace
}  // namespace tarvo::net::detail
