/*
 * Tests the JSON form of a peer address record: an endpoint id plus a set of transport addresses,
 * each a one-key object tagged Relay, Ip or Custom. It checks the written key order and round
 * trip, the normalisation of relay URLs and IP text on read, the refusal of malformed records, and
 * the collapsing of duplicate addresses.
 */
#include "tarvo/core/directory/peer_addr_json.hpp"

#include <gtest/gtest.h>

using namespace tarvo;
using namespace tarvo::core;

namespace {

// The endpoint id of the all-zero seed.
std::string test_id() { return net::SecretKey(net::SecretKey::Bytes{}).public_key().to_string(); }

// The text is parsed as JSON, and its root is read as a peer address record.
base::Result<net::PeerAddr> read(const std::string& text) {
  TARVO_TRY(doc, base::json::Document::parse(text));
  return read_peer_addr(base::json::root_value(doc));
}

// Builds a record with the fixed test id around the given addrs JSON text.
std::string with_addrs(const std::string& addrs) {
  return R"({"id":")" + test_id() + R"(","addrs":)" + addrs + "}";
}

}  // namespace

TEST(PeerAddrJson, WritesIdThenAddrsAndReadsBack) {
  net::PeerAddr addr;
  addr.id = *net::EndpointId::parse(test_id());
  addr.addrs.insert(net::RelayUrl{"https://relay.example.org/"});
  addr.addrs.insert(net::IpAddr(boost::asio::ip::make_address("192.168.1.20"), 4433));
  const std::string text = peer_addr_to_json(addr).dump();
  // The writer puts id before addrs, and this expected text also fixes the order of the two
  // addresses.
  EXPECT_EQ(text, R"({"id":")" + test_id() +
                      R"(","addrs":[{"Relay":"https://relay.example.org/"},{"Ip":"192.168.1.20:4433"}]})");
  auto back = read(text);
  ASSERT_TRUE(back.ok()) << back.error().chain();
  EXPECT_EQ(*back, addr);
}

TEST(PeerAddrJson, NormalisesRelayAndIpText) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Relay scheme and host are lower-cased, the default port 443 is dropped and a root path is
  // added, while a non-default port, path and query are kept. IPv6 is written in compressed form
  // with its decimal scope kept, but a lone zero field is not replaced by "::". Custom data is
  // written back exactly as read.
  const Case cases[] = {
      {R"({"Relay":"HTTPS://Relay.Example.ORG:443"})", R"({"Relay":"https://relay.example.org/"})"},
      {R"({"Relay":"https://relay.example.org:8443/x?y"})", R"({"Relay":"https://relay.example.org:8443/x?y"})"},
      {R"({"Ip":"[2001:0db8:0:0:0:0:0:1]:7"})", R"({"Ip":"[2001:db8::1]:7"})"},
      {R"({"Ip":"[fe80::1%3]:7"})", R"({"Ip":"[fe80::1%3]:7"})"},
      {R"({"Ip":"[2001:db8:0:1:1:1:1:1]:7"})", R"({"Ip":"[2001:db8:0:1:1:1:1:1]:7"})"},
      {R"({"Custom":{"id":7,"data":{"Heap":[1,2,3]}}})", R"({"Custom":{"id":7,"data":{"Heap":[1,2,3]}}})"},
      {R"({"Custom":{"id":1,"data":{"Inline":{"size":2,"data":[9,8,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5]}}}})",
       R"({"Custom":{"id":1,"data":{"Inline":{"size":2,"data":[9,8,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,5]}}}})"},
  };
  for (const auto& c : cases) {
    auto r = read(with_addrs("[" + c.in + "]"));
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().chain();
    ASSERT_EQ(r->addrs.size(), 1u);
    // The single address is compared through its written form, which shows the normalisation.
    EXPECT_EQ(transport_addr_to_json(*r->addrs.begin()).dump(), c.out) << c.in;
  }
}

TEST(PeerAddrJson, RefusesBadRecords) {
  const std::string id = test_id();
  // The first id is one character short, and the second does not parse as an id. The cases also
  // cover a missing addrs, an unknown tag, a bare string, two tags in one object, a relay that is
  // not a URL, an IP without a port, a port above 65535, an unbracketed IPv6, an Inline size that
  // disagrees with its data, a Heap byte of 256, an unknown data kind and a null addrs.
  const std::string cases[] = {
      R"({"id":")" + id.substr(1) + R"(","addrs":[]})",
      R"({"id":")" + std::string(64, 'A') + R"(","addrs":[]})",
      R"({"id":")" + id + R"("})",
      with_addrs(R"([{"Quic":"x"}])"),
      with_addrs(R"(["Relay"])"),
      with_addrs(R"([{"Relay":"https://a/","Ip":"1.2.3.4:5"}])"),
      with_addrs(R"([{"Relay":"not a url"}])"),
      with_addrs(R"([{"Ip":"1.2.3.4"}])"),
      with_addrs(R"([{"Ip":"1.2.3.4:70000"}])"),
      with_addrs(R"([{"Ip":"2001:db8::1:5"}])"),
      with_addrs(R"([{"Custom":{"id":1,"data":{"Inline":{"size":1,"data":[1,2]}}}}])"),
      with_addrs(R"([{"Custom":{"id":1,"data":{"Heap":[256]}}}])"),
      with_addrs(R"([{"Custom":{"id":1,"data":{"Stack":[]}}}])"),
      with_addrs("null"),
  };
  for (const auto& c : cases) EXPECT_FALSE(read(c).ok()) << c;
}

TEST(PeerAddrJson, AddressesFormASet) {
  auto empty = read(with_addrs("[]"));
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->addrs.empty());
  // The same address given twice reads as one entry, because addrs is a set.
  auto twice = read(with_addrs(R"([{"Ip":"10.0.0.1:9"},{"Ip":"10.0.0.1:9"}])"));
  ASSERT_TRUE(twice.ok());
  EXPECT_EQ(twice->addrs.size(), 1u);
}
