// Two hosts, each on a private link behind a router of its own that translates addresses, and a
// relay on the shared link between the routers: tarvo-node processes start relayed and move to the
// direct path between the routers' outside addresses, and back to the relay when it breaks.

#include "netns_lab.hpp"
#include "relay_process_support.hpp"
#include "test_certificate.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace tarvo::testing {
namespace {

using nlohmann::json;

constexpr std::size_t kBigFile = 96u << 20;

// The bytes a quota of the ruleset has used ("quota over 16 mbytes used 17 mbytes"); 0 if none.
std::uint64_t quota_used(const std::string& ruleset) {
  static const std::regex used(R"(used (\d+) (bytes|kbytes|mbytes|gbytes))");
  std::smatch m;
  if (!std::regex_search(ruleset, m, used)) return 0;
  const int shift = m[2] == "bytes" ? 0 : m[2] == "kbytes" ? 10 : m[2] == "mbytes" ? 20 : 30;
  return std::stoull(m[1]) << shift;
}

//   a 10.78.1.2 -- ra 10.78.1.1 | 203.0.113.1 --+
//                                               +-- internet (bridge) -- relay 203.0.113.10
//   b 10.78.2.2 -- rb 10.78.2.1 | 203.0.113.2 --+
// a and b reach only the routers' outside addresses, and only with what answers their own packets.
class TranslatedSites : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = lab.nat_unusable_reason(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(lab.add_host("internet") && lab.add_bridge("internet", "wan") && lab.add_host("relay") &&
                lab.attach("relay", "203.0.113.10/24", "internet", "wan") &&
                lab.add_private_site("a", "10.78.1.2/24", "ra", "10.78.1.1/24", "203.0.113.1/24", "internet",
                                     "wan") &&
                lab.add_private_site("b", "10.78.2.2/24", "rb", "10.78.2.1/24", "203.0.113.2/24", "internet",
                                     "wan"))
        << lab.last_error();
    // Plain websockets go to loopback only: this relay speaks TLS, with a certificate the nodes
    // trust through the TLS library's usual variable.
    relay::testing::write_test_certificate(dir, "IP:203.0.113.10");
    relay_ = std::make_unique<Child>(
        dir, "relay",
        lab.exec_argv("relay", {TARVO_RELAY_BIN, "--listen", "203.0.113.10:4433", "--tls-cert", cert(),
                                "--tls-key", (dir / "key.pem").string()}));
    url = relay_->first_line();
    ASSERT_EQ(url, "wss://203.0.113.10:4433/") << relay_->err_text();
  }

  std::string cert() const { return (dir / "cert.pem").string(); }

  std::unique_ptr<Child> node(const std::string& host, const std::string& name, std::vector<std::string> args) {
    args.insert(args.begin(), {"/usr/bin/env", "SSL_CERT_FILE=" + cert(), TARVO_NODE_BIN});
    return std::make_unique<Child>(dir, name, lab.exec_argv(host, std::move(args)));
  }

  // b serves; a sends it a tree given only what b would publish of itself: its relay and its own
  // addresses, which are private to its site.
  void transfer() {
    write_tree(dir / "src", kBigFile);
    serve = node("b", "serve",
                 {"serve", "--data", (dir / "rb").string(), "--accept", (dir / "dest").string(), "--once", "--relay",
                  url});
    const auto first = serve->first_line();
    ASSERT_FALSE(first.empty()) << serve->err_text();
    const auto addr = with_relay(json::parse(first).at("addr"), url);
    ASSERT_TRUE(wait_for_tcp_socket(serve->pid())) << "serve never connected to the relay: " << serve->err_text();

    send = node("a", "send",
                {"send", "--data", (dir / "sa").string(), "--to", addr.dump(), "--relay", url, (dir / "src").string()});
    ASSERT_EQ(send->wait(), 0) << send->err_text();
    ASSERT_EQ(serve->wait(), 0) << serve->err_text();
    EXPECT_TRUE(same_tree(dir / "src", dir / "dest" / "src"));
  }

  // Both sides' last transfer_completed events.
  std::vector<json> completed() const {
    std::vector<json> out;
    for (const auto* n : {send.get(), serve.get()}) {
      auto done = completed_event(n->json_lines());
      EXPECT_TRUE(done) << n->out_text();
      if (done) out.push_back(std::move(*done));
    }
    return out;
  }

  NetnsLab lab;
  ScratchDir scratch{"nat"};
  fs::path dir = scratch.path;
  std::string url;
  std::unique_ptr<Child> relay_, serve, send;
};

TEST_F(TranslatedSites, ARelayedTransferMovesToTheDirectPathBetweenTheRouters) {
  ASSERT_NO_FATAL_FAILURE(transfer());
  for (const auto& done : completed()) {
    const auto total = done.at("total_bytes").get<std::uint64_t>();
    EXPECT_EQ(done.at("path").get<std::string>(), "direct") << done;
    EXPECT_LT(done.at("relayed_bytes").get<std::uint64_t>(), total / 2) << done;
  }
}

TEST_F(TranslatedSites, ADirectPathThatBreaksFallsBackToTheRelay) {
  // a's router passes this much UDP, then none: the direct path dies mid-transfer while the
  // relay's TCP stays up.
  constexpr std::uint64_t kDirectBytes = 16u << 20;
  ASSERT_TRUE(lab.add_forward_rule_first("ra", "meta l4proto udp quota over 16 mbytes drop")) << lab.last_error();
  ASSERT_NO_FATAL_FAILURE(transfer());
  const auto rules = lab.nft_ruleset("ra");
  EXPECT_GT(quota_used(rules), kDirectBytes) << "the direct path never carried the transfer:\n" << rules;
  for (const auto& done : completed()) {
    const auto total = done.at("total_bytes").get<std::uint64_t>();
    EXPECT_EQ(done.at("path").get<std::string>(), "relay") << done;
    EXPECT_GT(done.at("relayed_bytes").get<std::uint64_t>(), total / 2) << done;
  }
}

}  // namespace
}  // namespace tarvo::testing
