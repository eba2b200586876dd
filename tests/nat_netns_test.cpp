// Two hosts, each on a private link behind a router of its own that translates addresses, and a
// relay on the shared link between the routers: tarvo-node processes start relayed and move to the
// direct path between the routers' outside addresses, and back to the relay when it breaks.

#include "tarvo/relay/testing/test_certificate.hpp"
#include "tarvo/testing/netns_lab.hpp"
#include "tarvo/testing/relay_process_support.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <regex>

namespace tarvo::testing {
namespace {

using nlohmann::json;

constexpr std::size_t kBigFile = 128u << 20;

// The bytes a quota of the ruleset has used ("quota over 16 mbytes used 17 mbytes"); 0 if none.
std::uint64_t quota_used(const std::string& ruleset) {
  static const std::regex used(R"(used (\d+) (bytes|kbytes|mbytes|gbytes))");
  std::smatch m;
  if (!std::regex_search(ruleset, m, used)) return 0;
  const int shift = m[2] == "bytes" ? 0 : m[2] == "kbytes" ? 10 : m[2] == "mbytes" ? 20 : 30;
  return std::stoull(m[1]) << shift;
}

// A host that sends every datagram to its port straight back where it came from, as the holder of
// a peer's stale address might; it counts the bytes it got.
class Reflector {
 public:
  Reflector(const std::string& netns, std::uint16_t port) {
    void* shared = ::mmap(nullptr, sizeof(std::atomic<std::uint64_t>), PROT_READ | PROT_WRITE,
                          MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (shared == MAP_FAILED) return;
    got_ = new (shared) std::atomic<std::uint64_t>(0);
    int ready[2];
    if (::pipe(ready) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::close(ready[0]);
      const int ns = ::open(("/run/netns/" + netns).c_str(), O_RDONLY | O_CLOEXEC);
      const int s = ns >= 0 && ::setns(ns, CLONE_NEWNET) == 0 ? ::socket(AF_INET, SOCK_DGRAM, 0) : -1;
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      if (s < 0 || ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(1);
      ::write(ready[1], "r", 1);
      char buf[65536];
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        const auto n = ::recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        got_->fetch_add(static_cast<std::uint64_t>(n));
        ::sendto(s, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
    ::close(ready[1]);
    char c = 0;
    pollfd p{ready[0], POLLIN, 0};
    ready_ = ::poll(&p, 1, 10'000) == 1 && ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~Reflector() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (got_) ::munmap(got_, sizeof *got_);
  }
  Reflector(const Reflector&) = delete;
  Reflector& operator=(const Reflector&) = delete;

  bool ready() const { return ready_; }
  std::uint64_t bytes() const { return got_ ? got_->load() : 0; }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
  std::atomic<std::uint64_t>* got_ = nullptr;
};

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
    auto addr = with_relay(json::parse(first).at("addr"), url);
    for (const auto& extra : extra_addrs) addr["addrs"].push_back(extra);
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
  // Given to a as b's too, besides what b printed.
  json extra_addrs = json::array();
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
  EXPECT_GE(quota_used(rules), kDirectBytes) << "the direct path never carried the transfer:\n" << rules;
  for (const auto* n : {send.get(), serve.get()}) {
    const auto lines = n->json_lines();
    const auto done = completed_event(lines);
    ASSERT_TRUE(done) << n->out_text();
    EXPECT_EQ(done->at("path").get<std::string>(), "relay") << *done;
    // The relayed bytes count again once the transfer is back on the relay.
    std::uint64_t relayed_while_direct = 0;
    for (const auto& l : lines)
      if (l.value("type", "") == "transfer_progress" && l.value("path", "") == "direct")
        relayed_while_direct = std::max(relayed_while_direct, l.at("relayed_bytes").get<std::uint64_t>());
    EXPECT_GT(done->at("relayed_bytes").get<std::uint64_t>(), relayed_while_direct) << *done;
  }
  // The receiver counts bytes as they arrive: most came through the relay.
  const auto received = completed_event(serve->json_lines());
  EXPECT_GT(received->at("relayed_bytes").get<std::uint64_t>(), received->at("total_bytes").get<std::uint64_t>() / 2)
      << *received;
}

TEST_F(TranslatedSites, AHostThatReflectsWhatItGetsNeverGetsTheConnection) {
  // c, on the shared link, holds an address that a gives as b's: it answers whatever a sends it
  // with a's own packets, probes too, which are sealed with the right keys but come from c.
  ASSERT_TRUE(lab.add_host("c") && lab.attach("c", "203.0.113.30/24", "internet", "wan")) << lab.last_error();
  Reflector c(lab.ns("c"), 4500);
  ASSERT_TRUE(c.ready());
  extra_addrs.push_back(json{{"Ip", "203.0.113.30:4500"}});
  ASSERT_NO_FATAL_FAILURE(transfer());
  for (const auto& done : completed()) EXPECT_EQ(done.at("path").get<std::string>(), "direct") << done;
  EXPECT_GT(c.bytes(), 0u) << "a never probed the address it was given";
  EXPECT_LT(c.bytes(), 1u << 20) << "c got " << c.bytes() << " bytes: the transfer went to it";
}

}  // namespace
}  // namespace tarvo::testing
