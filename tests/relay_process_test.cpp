// tarvo-relay and tarvo-node as real processes on loopback: transfers between nodes that know each
// other only by their relay.

#include "tarvo/testing/relay_process_support.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

namespace tarvo::testing {
namespace {

using nlohmann::json;

class RelayProcessTest : public ::testing::Test {
 protected:
  // A tarvo-relay on `port` (0: any); its URL in `url`.
  std::unique_ptr<Child> start_relay(const std::string& name, std::uint16_t port = 0) {
    auto relay = std::make_unique<Child>(
        dir, name,
        std::vector<std::string>{TARVO_RELAY_BIN, "--listen", "127.0.0.1:" + std::to_string(port)});
    url = relay->first_line();
    EXPECT_FALSE(url.empty()) << relay->err_text();
    return relay;
  }

  std::unique_ptr<Child> node(const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), TARVO_NODE_BIN);
    return std::make_unique<Child>(dir, name, std::move(args));
  }

  // A serving node with this relay; nullptr (and a failure) when it printed no address or did
  // not get onto the relay.
  std::unique_ptr<Child> serve_on_relay(json& addr) {
    auto serve = node("serve", {"serve", "--data", (dir / "r").string(), "--accept",
                                (dir / "dest").string(), "--once", "--relay", url});
    const auto first = serve->first_line();
    if (first.empty()) {
      ADD_FAILURE() << "serve printed no address: " << serve->err_text();
      return nullptr;
    }
    addr = json::parse(first).at("addr");
    // Its home relay connection is its only TCP socket: up before the sender dials.
    if (!eventually([&] { return tcp_sockets_of(serve->pid()) > 0; })) {
      ADD_FAILURE() << "serve never connected to the relay: " << serve->err_text();
      return nullptr;
    }
    return serve;
  }

  ScratchDir scratch{"relay-proc"};
  const fs::path dir = scratch.path;
  std::string url;
};

TEST_F(RelayProcessTest, NodesKnownOnlyByTheRelayTransferATreeReportedAsRelayed) {
  auto relay = start_relay("relay");
  ASSERT_FALSE(url.empty());
  write_tree(dir / "src", 4u << 20);
  json addr;
  auto serve = serve_on_relay(addr);
  ASSERT_TRUE(serve);

  auto send = node("send", {"send", "--data", (dir / "s").string(), "--to", relay_only_addr(addr, url),
                            "--relay", url, (dir / "src").string()});
  EXPECT_EQ(send->wait(), 0) << send->err_text();
  EXPECT_EQ(serve->wait(), 0) << serve->err_text();
  EXPECT_TRUE(same_tree(dir / "src", dir / "dest" / "src"));

  for (auto* side : {send.get(), serve.get()}) {
    auto done = completed_event(side->json_lines());
    ASSERT_TRUE(done) << side->out_text();
    EXPECT_EQ(done->at("path"), "relay") << done->dump();
    const auto total = done->at("total_bytes").get<std::uint64_t>();
    const auto relayed = done->at("relayed_bytes").get<std::uint64_t>();
    EXPECT_GE(total, 5u << 20);
    // Nothing went any other way; the first bytes may pass before the path is known.
    EXPECT_GT(relayed, total / 2) << done->dump();
    EXPECT_LE(relayed, total) << done->dump();
  }
}

TEST_F(RelayProcessTest, ATransferOutlivesARelayRestartedInTheMiddle) {
  const auto port = free_tcp_port();
  auto relay = start_relay("relay1", port);
  ASSERT_FALSE(url.empty());
  const std::size_t size = 192u << 20;
  write_tree(dir / "src", size);
  json addr;
  auto serve = serve_on_relay(addr);
  ASSERT_TRUE(serve);
  auto send = node("send", {"send", "--data", (dir / "s").string(), "--to", relay_only_addr(addr, url),
                            "--relay", url, (dir / "src").string()});

  ASSERT_TRUE(eventually([&] { return received_so_far(dir / "dest") >= size / 8; }, 120s))
      << send->err_text();
  relay->kill_now();
  ASSERT_FALSE(fs::exists(dir / "dest" / "src" / "big.bin"))
      << "the transfer finished before the relay could be stopped";

  const auto old_url = url;
  relay = start_relay("relay2", port);
  ASSERT_EQ(url, old_url);
  EXPECT_EQ(send->wait(), 0) << send->err_text();
  EXPECT_EQ(serve->wait(), 0) << serve->err_text();
  EXPECT_TRUE(same_tree(dir / "src", dir / "dest" / "src"));
  auto done = completed_event(send->json_lines());
  ASSERT_TRUE(done);
  EXPECT_EQ(done->at("path"), "relay");
}

TEST_F(RelayProcessTest, ANodeWithoutARelayOpensNoRelayConnection) {
  // A relay runs, but nobody is told of it.
  auto relay = start_relay("relay");
  write_tree(dir / "src", 1u << 20);
  auto serve = node("serve", {"serve", "--data", (dir / "r").string(), "--accept", (dir / "dest").string()});
  const auto first = serve->first_line();
  ASSERT_FALSE(first.empty()) << serve->err_text();
  const auto addr = json::parse(first).at("addr");
  for (const auto& a : addr.at("addrs")) EXPECT_FALSE(a.contains("Relay")) << addr.dump();

  auto send = node("send", {"send", "--data", (dir / "s").string(), "--to", addr.dump(),
                            (dir / "src").string()});
  // Checked while the sender is busy and again after the transfer: neither holds a TCP socket.
  std::size_t sender_tcp = 0;
  ASSERT_TRUE(eventually([&] {
    sender_tcp += tcp_sockets_of(send->pid());
    return completed_event(serve->json_lines()).has_value();
  }, 60s)) << send->err_text();
  EXPECT_EQ(send->wait(), 0) << send->err_text();
  EXPECT_EQ(sender_tcp, 0u);
  EXPECT_EQ(tcp_sockets_of(serve->pid()), 0u);
  EXPECT_NE(completed_event(serve->json_lines())->at("path"), "relay");
  EXPECT_TRUE(same_tree(dir / "src", dir / "dest" / "src"));
}

}  // namespace
}  // namespace tarvo::testing
