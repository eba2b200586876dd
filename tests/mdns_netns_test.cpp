// Hosts on one link, each a network namespace of its own: nodes find each other by local discovery
// alone, with no relay and no address given, also beside a host that answers for them falsely.

#include "tarvo/relay/testing/test_certificate.hpp"
#include "tarvo/testing/netns_lab.hpp"
#include "tarvo/testing/relay_process_support.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <fstream>
#include <iostream>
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

// A hostile host on the same link answers every query for the receiver at once, with addresses of
// its own that lead nowhere, each in an answer of its own.
class LocalDiscoveryBesideASpoofer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!lab.unusable_reason().empty()) GTEST_SKIP() << lab.unusable_reason();
    ASSERT_TRUE(lab.add_host("switch") && lab.add_bridge("switch", "lan")) << lab.last_error();
    for (const auto& [host, cidr] :
         {std::pair{"a", "10.77.1.1/24"}, {"b", "10.77.1.2/24"}, {"c", "10.77.1.66/24"}})
      ASSERT_TRUE(lab.add_host(host) && lab.attach(host, cidr, "switch", "lan"))
          << lab.last_error();
  }

  NetnsLab lab;
  ScratchDir scratch{"mdns-spoofer"};
  fs::path dir = scratch.path;
};

TEST_F(LocalDiscoveryBesideASpoofer, EverySendReachesTheReceiverOnItsFirstDial) {
  Child serve(dir, "serve",
              lab.exec_argv("b", {TARVO_NODE_BIN, "serve", "--data", (dir / "r").string(),
                                  "--accept", (dir / "dest").string(), "--mdns"}));
  const auto first = serve.first_line();
  ASSERT_FALSE(first.empty()) << serve.err_text();
  const auto id = json::parse(first).at("addr").at("id").get<std::string>();
  Child spoofer(dir, "spoofer",
                lab.exec_argv("c", {TARVO_MDNS_SPOOFER_BIN, id, "10.77.1.66", "8"}));
  ASSERT_FALSE(spoofer.first_line().empty()) << spoofer.err_text();

  const json id_only{{"id", id}, {"addrs", json::array()}};
  constexpr int kSends = 6;
  std::string times;
  for (int i = 0; i < kSends; ++i) {
    const auto name = fmt::format("note-{}.txt", i);
    std::ofstream(dir / name) << "found beside a spoofer\n";
    const auto started = std::chrono::steady_clock::now();
    Child send(dir, fmt::format("send-{}", i),
               lab.exec_argv("a", {TARVO_NODE_BIN, "send", "--data", (dir / "s").string(), "--to",
                                   id_only.dump(), "--mdns", (dir / name).string()}));
    ASSERT_EQ(send.wait(), 0) << send.out_text() << send.err_text();
    times += fmt::format(" {} ms", std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
    EXPECT_EQ(send.out_text().find("connect attempt"), std::string::npos) << send.out_text();
    EXPECT_TRUE(fs::exists(dir / "dest" / name));
  }
  // What the dead ends took, in all: a handshake packet now and then, not a stream of them.
  std::uint64_t datagrams = 0, bytes = 0;
  for (const auto& line : spoofer.json_lines())
    if (line.contains("bytes")) datagrams = line.at("datagrams"), bytes = line.at("bytes");
  std::cout << "sends beside the spoofer:" << times << "; its dead ends took " << datagrams
            << " datagrams, " << bytes << " bytes\n";
  EXPECT_LE(datagrams, std::uint64_t{kSends} * 4);
}

// With a relay to fall back on, a send to a peer whose only local answer is the spoofer's goes
// through the relay within its first dial.
TEST_F(LocalDiscoveryBesideASpoofer, ADialThatFindsOnlyTheSpooferFallsBackToTheRelayAtOnce) {
  ASSERT_TRUE(lab.add_host("relay") && lab.attach("relay", "10.77.1.10/24", "switch", "lan"))
      << lab.last_error();
  relay::testing::write_test_certificate(dir, "IP:10.77.1.10");
  const auto cert = (dir / "cert.pem").string();
  Child relay(dir, "relay",
              lab.exec_argv("relay", {TARVO_RELAY_BIN, "--listen", "10.77.1.10:4433", "--tls-cert",
                                      cert, "--tls-key", (dir / "key.pem").string()}));
  const auto url = relay.first_line();
  ASSERT_EQ(url, "wss://10.77.1.10:4433/") << relay.err_text();
  auto node = [&](const std::string& host, const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "SSL_CERT_FILE=" + cert, TARVO_NODE_BIN});
    return std::make_unique<Child>(dir, name, lab.exec_argv(host, std::move(args)));
  };
  // The receiver does not answer on the local network; only the spoofer does.
  auto serve = node("b", "serve",
                    {"serve", "--data", (dir / "r").string(), "--accept", (dir / "dest").string(),
                     "--once", "--relay", url});
  const auto first = serve->first_line();
  ASSERT_FALSE(first.empty()) << serve->err_text();
  ASSERT_TRUE(wait_for_tcp_socket(serve->pid())) << serve->err_text();
  const auto addr = json::parse(first).at("addr");
  Child spoofer(dir, "spoofer",
                lab.exec_argv("c", {TARVO_MDNS_SPOOFER_BIN, addr.at("id").get<std::string>(),
                                    "10.77.1.66", "8"}));
  ASSERT_FALSE(spoofer.first_line().empty()) << spoofer.err_text();

  std::ofstream(dir / "note.txt") << "through the relay\n";
  const auto started = std::chrono::steady_clock::now();
  auto send = node("a", "send",
                   {"send", "--data", (dir / "s").string(), "--to", relay_only_addr(addr, url),
                    "--relay", url, "--mdns", (dir / "note.txt").string()});
  ASSERT_EQ(send->wait(), 0) << send->out_text() << send->err_text();
  std::cout << "send through the relay beside the spoofer: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)
                   .count()
            << " ms\n";
  EXPECT_EQ(send->out_text().find("connect attempt"), std::string::npos) << send->out_text();
  EXPECT_TRUE(fs::exists(dir / "dest" / "note.txt"));
}

}  // namespace
}  // namespace tarvo::testing
