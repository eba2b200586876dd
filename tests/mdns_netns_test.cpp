// Two hosts on one link, each a network namespace made here and joined by a veth pair: nodes find
// each other by local discovery alone, with no relay and no address given.

#include "node_process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace {

using namespace tarvo::testing;

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Two namespaces with one veth pair between them, 10.77.0.1/24 and 10.77.0.2/24; removed again
// however the test ends.
struct Link {
  std::string a, b, why;

  Link() {
    const auto tag = std::to_string(::getpid());
    a = "tarvo-mdns-" + tag + "-a";
    b = "tarvo-mdns-" + tag + "-b";
    const std::string va = "tmd" + tag + "a", vb = "tmd" + tag + "b";
    const std::string steps[] = {
        "ip netns add " + a,
        "ip netns add " + b,
        "ip link add " + va + " type veth peer name " + vb,
        "ip link set " + va + " netns " + a,
        "ip link set " + vb + " netns " + b,
        "ip -n " + a + " addr add 10.77.0.1/24 dev " + va,
        "ip -n " + b + " addr add 10.77.0.2/24 dev " + vb,
        "ip -n " + a + " link set " + va + " up",
        "ip -n " + b + " link set " + vb + " up",
        "ip -n " + a + " link set lo up",
        "ip -n " + b + " link set lo up",
    };
    for (const auto& step : steps)
      if (run(step) != 0) {
        why = "\"" + step + "\" failed (network namespaces need root)";
        return;
      }
  }
  ~Link() {
    // The veth pair goes with its namespaces.
    run("ip netns del " + a);
    run("ip netns del " + b);
  }
};

struct Scratch {
  Scratch() : dir(fs::temp_directory_path() / ("tarvo-mdns-" + std::to_string(::getpid()) + "-" + std::to_string(n++))) {
    fs::remove_all(dir);
    fs::create_directories(dir / "src");
    std::ofstream(dir / "src" / "note.txt") << "found on the local network\n";
  }
  ~Scratch() { fs::remove_all(dir); }
  fs::path dir;
  static inline int n = 0;
};

// The receiver's id alone, as a peer address.
std::string id_only(const NodeProcess& serve) {
  auto addr = serve.addr();
  if (addr.empty()) return {};
  return json{{"id", json::parse(addr).at("id")}, {"addrs", json::array()}}.dump();
}

class LocalDiscoveryOnALink : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!link.why.empty()) GTEST_SKIP() << link.why;
  }

  // A receiver on host b, and a sender on host a that is given only the receiver's id.
  void start(std::vector<std::string> serve_flags) {
    std::vector<std::string> args{"serve", "--data", (s.dir / "r").string(), "--accept", (s.dir / "dest").string()};
    args.insert(args.end(), serve_flags.begin(), serve_flags.end());
    serve.emplace(s.dir, "serve", args, link.b);
    const auto to = id_only(*serve);
    ASSERT_FALSE(to.empty()) << serve->error_text();
    send.emplace(s.dir, "send",
                 std::vector<std::string>{"send", "--data", (s.dir / "s").string(), "--to", to, "--mdns",
                                          (s.dir / "src" / "note.txt").string()},
                 link.a);
  }

  Link link;
  Scratch s;
  std::optional<NodeProcess> serve, send;
};

TEST_F(LocalDiscoveryOnALink, HostsFindEachOtherByIdAndConnectAsLan) {
  start({"--once", "--mdns"});
  ASSERT_TRUE(send);
  ASSERT_EQ(send->wait(), 0) << send->error_text();
  ASSERT_EQ(serve->wait(), 0) << serve->error_text();
  std::ifstream got(s.dir / "dest" / "note.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(got), {}), "found on the local network\n");
  for (const auto* node : {&*send, &*serve}) {
    const auto done = node->lines().back();
    ASSERT_EQ(done.at("type"), "transfer_completed") << done.dump();
    EXPECT_EQ(done.at("path"), "lan") << done.dump();
  }
}

TEST_F(LocalDiscoveryOnALink, AHostWithDiscoveryOffIsNotFound) {
  start({});
  ASSERT_TRUE(send);
  // The sender keeps waiting for a peer it cannot find; its first failed attempt says why.
  bool reported = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; !reported && std::chrono::steady_clock::now() < until;) {
    for (const auto& line : send->lines())
      if (line.dump().find("no IP address known") != std::string::npos) reported = true;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(reported) << send->error_text();
  EXPECT_FALSE(fs::exists(s.dir / "dest" / "note.txt"));
}

}  // namespace
