// Two hosts on one link, each a network namespace of its own joined by a veth pair: nodes find
// each other by local discovery alone, with no relay and no address given.

#include "tarvo/testing/netns_lab.hpp"
#include "tarvo/testing/relay_process_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <thread>

namespace tarvo::testing {
namespace {

using nlohmann::json;

class LocalDiscoveryOnALink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab.unusable_reason().empty()) GTEST_SKIP() << lab.unusable_reason();
    ASSERT_TRUE(lab.add_host("a") && lab.add_host("b") && lab.connect("a", "10.77.0.1/24", "b", "10.77.0.2/24"))
        << lab.last_error();
    std::ofstream(dir / "note.txt") << "found on the local network\n";
  }

  // A receiver on host b, and a sender on host a that is given only the receiver's id.
  void start(std::vector<std::string> serve_flags) {
    std::vector<std::string> serve_argv{TARVO_NODE_BIN, "serve", "--data", (dir / "r").string(), "--accept",
                                        (dir / "dest").string()};
    serve_argv.insert(serve_argv.end(), serve_flags.begin(), serve_flags.end());
    serve = std::make_unique<Child>(dir, "serve", lab.exec_argv("b", serve_argv));
    const auto first = serve->first_line();
    ASSERT_FALSE(first.empty()) << serve->err_text();
    const json id_only{{"id", json::parse(first).at("addr").at("id")}, {"addrs", json::array()}};
    send = std::make_unique<Child>(
        dir, "send",
        lab.exec_argv("a", {TARVO_NODE_BIN, "send", "--data", (dir / "s").string(), "--to", id_only.dump(), "--mdns",
                            (dir / "note.txt").string()}));
  }

  NetnsLab lab;
  ScratchDir scratch{"mdns-link"};
  fs::path dir = scratch.path;
  std::unique_ptr<Child> serve, send;
};

TEST_F(LocalDiscoveryOnALink, HostsFindEachOtherByIdAndConnectAsLan) {
  start({"--once", "--mdns"});
  ASSERT_TRUE(send);
  ASSERT_EQ(send->wait(), 0) << send->err_text();
  ASSERT_EQ(serve->wait(), 0) << serve->err_text();
  std::ifstream got(dir / "dest" / "note.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "found on the local network\n");
  for (const auto* node : {send.get(), serve.get()}) {
    const auto done = completed_event(node->json_lines());
    ASSERT_TRUE(done) << node->out_text();
    EXPECT_EQ(done->at("path"), "lan");
    EXPECT_EQ(done->at("relayed_bytes"), 0);
  }
}

TEST_F(LocalDiscoveryOnALink, AHostWithDiscoveryOffIsNotFound) {
  start({});
  ASSERT_TRUE(send);
  // The sender keeps waiting for a peer it cannot find; its first failed attempt says why.
  bool reported = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !reported && std::chrono::steady_clock::now() < until;) {
    reported = send->out_text().find("no IP address known") != std::string::npos;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(reported) << send->out_text() << send->err_text();
  EXPECT_FALSE(fs::exists(dir / "dest" / "note.txt"));
}

}  // namespace
}  // namespace tarvo::testing
