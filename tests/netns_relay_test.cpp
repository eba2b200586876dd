// Two hosts that cannot route to each other, each in a network namespace of its own, and a third
// that runs the relay and that both reach: a real transfer between tarvo-node processes.

#include "tarvo/relay/testing/test_certificate.hpp"
#include "tarvo/testing/netns_lab.hpp"
#include "tarvo/testing/relay_process_support.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace tarvo::testing {
namespace {

using nlohmann::json;

// a -- 10.77.1.0/24 -- relay -- 10.77.2.0/24 -- b; the relay serves on 10.77.0.1, which both
// sides route to, and forwards nothing between them.
bool build_network(NetnsLab& lab) {
  return lab.add_host("a") && lab.add_host("b") && lab.add_host("relay") &&
         lab.connect("a", "10.77.1.2/24", "relay", "10.77.1.1/24") &&
         lab.connect("b", "10.77.2.2/24", "relay", "10.77.2.1/24") &&
         lab.ip("relay", {"addr", "add", "10.77.0.1/32", "dev", "lo"}) &&
         lab.ip("a", {"route", "add", "10.77.0.1/32", "via", "10.77.1.1"}) &&
         lab.ip("b", {"route", "add", "10.77.0.1/32", "via", "10.77.2.1"});
}

TEST(NetnsRelay, HostsThatCannotReachEachOtherTransferATreeThroughTheRelay) {
  NetnsLab lab;
  if (!lab.unusable_reason().empty()) GTEST_SKIP() << lab.unusable_reason();
  ASSERT_TRUE(build_network(lab)) << lab.last_error();
  EXPECT_FALSE(lab.ip("a", {"route", "get", "10.77.2.2"})) << "a can route to b";
  EXPECT_FALSE(lab.ip("b", {"route", "get", "10.77.1.2"})) << "b can route to a";

  ScratchDir scratch("netns-relay");
  const auto dir = scratch.path;
  // Plain websockets go to loopback only: this relay speaks TLS, with a certificate the nodes
  // trust through the TLS library's usual variable.
  relay::testing::write_test_certificate(dir, "IP:10.77.0.1");
  const auto cert = (dir / "cert.pem").string();
  Child relay(dir, "relay",
              lab.exec_argv("relay", {TARVO_RELAY_BIN, "--listen", "10.77.0.1:4433", "--tls-cert",
                                      cert, "--tls-key", (dir / "key.pem").string()}));
  const auto url = relay.first_line();
  ASSERT_EQ(url, "wss://10.77.0.1:4433/") << relay.err_text();

  auto node = [&](const std::string& host, const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "SSL_CERT_FILE=" + cert, TARVO_NODE_BIN});
    return std::make_unique<Child>(dir, name, lab.exec_argv(host, std::move(args)));
  };
  write_tree(dir / "src", 8u << 20);
  auto serve = node("a", "serve", {"serve", "--data", (dir / "ra").string(), "--accept",
                                   (dir / "dest").string(), "--once", "--relay", url});
  const auto first = serve->first_line();
  ASSERT_FALSE(first.empty()) << serve->err_text();
  // Everything the node knows of itself, its unreachable direct addresses too, and the relay.
  const auto addr = with_relay(json::parse(first).at("addr"), url);
  ASSERT_TRUE(wait_for_tcp_socket(serve->pid())) << "serve never connected to the relay: " << serve->err_text();

  auto send = node("b", "send", {"send", "--data", (dir / "sb").string(), "--to", addr.dump(),
                                 "--relay", url, (dir / "src").string()});
  EXPECT_EQ(send->wait(), 0) << send->err_text();
  EXPECT_EQ(serve->wait(), 0) << serve->err_text();
  EXPECT_TRUE(same_tree(dir / "src", dir / "dest" / "src"));
  auto done = completed_event(send->json_lines());
  ASSERT_TRUE(done) << send->out_text();
  EXPECT_EQ(done->at("path"), "relay");
  EXPECT_GT(done->at("relayed_bytes").get<std::uint64_t>(), 0u);
}

}  // namespace
}  // namespace tarvo::testing
