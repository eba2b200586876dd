/*
 * Tests path_kind_of, which sorts one remote address into lan, direct, relay or unknown. Also
 * tests classify_path, which takes the selected path's kind or, with none selected, the kind of
 * the first path whose kind is known.
 */
#include "transfer/state/classify_path.hpp"

#include <gtest/gtest.h>

using namespace tarvo;
using namespace tarvo::core;

namespace {

// Every case uses the same port, so only the address differs between them.
net::PathInfo ip(const char* addr, bool selected = false) {
  return {net::IpAddr(boost::asio::ip::make_address(addr), 7), selected};
}
net::PathInfo relay(bool selected = false) {
  return {net::RelayUrl{"https://relay.example.org/"}, selected};
}
net::PathInfo custom(bool selected = false) { return {net::CustomAddr{5, true, 0, {1}}, selected}; }

}  // namespace

TEST(ClassifyPath, KindOfEachAddress) {
  struct Case {
    const char* addr;
    PathKind kind;
  };
  // Pairs sit on range edges: 172.16/12 ends at 172.31 and fe80::/10 ends at febf. A v4-mapped
  // private address still counts as direct.
  const Case cases[] = {
      {"127.0.0.1", PathKind::lan},      {"10.1.2.3", PathKind::lan},
      {"172.16.0.1", PathKind::lan},     {"172.31.255.255", PathKind::lan},
      {"172.32.0.1", PathKind::direct},  {"172.15.0.1", PathKind::direct},
      {"192.168.1.20", PathKind::lan},   {"192.169.0.1", PathKind::direct},
      {"169.254.9.9", PathKind::lan},    {"8.8.8.8", PathKind::direct},
      {"::1", PathKind::lan},            {"fc00::1", PathKind::lan},
      {"fdab::1", PathKind::lan},        {"fe80::1", PathKind::lan},
      {"febf::1", PathKind::lan},        {"fec0::1", PathKind::direct},
      {"2001:db8::1", PathKind::direct}, {"::ffff:10.0.0.1", PathKind::direct},
  };
  for (const auto& c : cases) EXPECT_EQ(path_kind_of(ip(c.addr).remote), c.kind) << c.addr;
  EXPECT_EQ(path_kind_of(relay().remote), PathKind::relay);
  // A custom address has no known kind.
  EXPECT_EQ(path_kind_of(custom().remote), PathKind::unknown);
}

TEST(ClassifyPath, SelectedPathElseFirstKnownKind) {
  struct Case {
    std::vector<net::PathInfo> paths;
    PathKind kind;
    const char* what;
  };
  // The selected path decides even when its kind is unknown, as the last case shows, instead of
  // falling back to a known one.
  const Case cases[] = {
      {{}, PathKind::unknown, "no path"},
      {{ip("192.168.1.20", true)}, PathKind::lan, "selected lan"},
      {{ip("8.8.8.8", true)}, PathKind::direct, "selected direct"},
      {{relay(true)}, PathKind::relay, "selected relay"},
      {{ip("fe80::1", true)}, PathKind::lan, "selected link-local"},
      {{ip("::ffff:10.0.0.1", true)}, PathKind::direct, "selected mapped"},
      {{custom(), relay()}, PathKind::relay, "none selected: first known"},
      {{relay(), ip("192.168.1.20", true)}, PathKind::lan, "selected wins over order"},
      {{ip("8.8.8.8"), relay()}, PathKind::direct, "none selected: first of two known"},
      {{custom()}, PathKind::unknown, "only unknown"},
      {{relay(), custom(true)}, PathKind::unknown, "selected unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_path(c.paths), c.kind) << c.what;
}
