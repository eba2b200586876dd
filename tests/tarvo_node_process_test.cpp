#include "tarvo/core/util/blake3_hasher.hpp"
#include "tarvo/testing/relay_process_support.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using nlohmann::json;
using tarvo::core::Blake3Hasher;
using tarvo::core::Digest;
using namespace std::chrono_literals;

namespace {

// A tarvo-node process with its standard output and error in files.
struct NodeProcess {
  tarvo::testing::Child child;

  NodeProcess(const fs::path& dir, const std::string& name, std::vector<std::string> args)
      : child(dir, name, with_program(std::move(args))) {}
  static std::vector<std::string> with_program(std::vector<std::string> args) {
    args.insert(args.begin(), TARVO_NODE_BIN);
    return args;
  }
  // The exit code, or -1 when it did not end in time.
  int wait(std::chrono::seconds limit = 60s) { return child.wait(limit).value_or(-1); }
  void kill_now() { child.kill_now(); }
  std::vector<json> lines() const { return child.json_lines(); }
  std::string error_text() const { return child.err_text(); }
  // The address line a serving node prints first.
  std::string addr() {
    auto first = child.first_line(30s);
    return first.empty() ? std::string() : json::parse(first).at("addr").dump();
  }
};

// How long a test waits for a large file to arrive: a bound against a hang, not a pace. A sender
// whose probes fall in the gap before a restarted receiver listens learns of the restart only at
// the idle timeout (30 s); on a loaded machine the rest of a 512 MiB file then took over a minute.
constexpr auto kLargeFileWait = 180s;

// Memory-backed scratch space when it can hold `need` bytes: big files then cost no disk time.
fs::path roomy_base(std::uintmax_t need) {
  std::error_code ec;
  auto shm = fs::space("/dev/shm", ec);
  return !ec && shm.available > need + (1ull << 30) ? fs::path("/dev/shm") : fs::temp_directory_path();
}

// A UDP port free on IPv4 and IPv6 at the moment of asking, for a node that must come back on it.
std::uint16_t free_udp_port() {
  namespace ip = boost::asio::ip;
  boost::asio::io_context io;
  for (;;) {
    ip::udp::socket v4(io, ip::udp::endpoint(ip::udp::v4(), 0));
    const auto port = v4.local_endpoint().port();
    boost::system::error_code ec;
    ip::udp::socket v6(io, ip::udp::v6());
    v6.set_option(ip::v6_only(true));
    v6.bind(ip::udp::endpoint(ip::udp::v6(), port), ec);
    if (!ec) return port;
  }
}

Digest digest_of(const fs::path& p) {
  Blake3Hasher h;
  std::vector<std::uint8_t> block(1 << 20);
  std::ifstream in(p, std::ios::binary);
  while (in) {
    in.read(reinterpret_cast<char*>(block.data()), static_cast<std::streamsize>(block.size()));
    h.update(std::span(block).first(static_cast<std::size_t>(in.gcount())));
  }
  return h.finalize();
}

struct Scratch {
  explicit Scratch(const fs::path& base = fs::temp_directory_path())
      : dir(base / ("tarvo-proc-" + std::to_string(::getpid()) + "-" + std::to_string(n++))) {
    fs::remove_all(dir);
    fs::create_directories(dir / "src");
  }
  ~Scratch() { fs::remove_all(dir); }
  void random_file(const fs::path& p, std::size_t size) const { tarvo::testing::write_random_file(p, size, size); }
  static bool same_file(const fs::path& a, const fs::path& b) { return tarvo::testing::same_file_bytes(a, b); }
  fs::path dir;
  static inline int n = 0;
};

}  // namespace

TEST(TarvoNodeProcess, SendsAFileAndBothSidesExitOnTheOutcome) {
  Scratch s;
  s.random_file(s.dir / "src" / "one.bin", 3 * 1024 * 1024 + 1);
  std::ofstream(s.dir / "src" / "empty");
  NodeProcess serve(s.dir, "serve", {"serve", "--data", (s.dir / "r").string(), "--accept",
                                     (s.dir / "dest").string(), "--once"});
  auto addr = serve.addr();
  ASSERT_FALSE(addr.empty()) << serve.error_text();
  NodeProcess send(s.dir, "send", {"send", "--data", (s.dir / "s").string(), "--to", addr,
                                   (s.dir / "src").string()});
  EXPECT_EQ(send.wait(), 0) << send.error_text();
  EXPECT_EQ(serve.wait(), 0) << serve.error_text();
  EXPECT_TRUE(Scratch::same_file(s.dir / "src" / "one.bin", s.dir / "dest" / "src" / "one.bin"));
  EXPECT_TRUE(fs::exists(s.dir / "dest" / "src" / "empty"));
  EXPECT_EQ(send.lines().back().at("type"), "transfer_completed");
}

TEST(TarvoNodeProcess, ADeclinedSendExitsOneWithTheReason) {
  Scratch s;
  std::ofstream(s.dir / "src" / "a.txt") << "a";
  NodeProcess serve(s.dir, "serve", {"serve", "--data", (s.dir / "r").string(), "--decline", "too_large"});
  auto addr = serve.addr();
  ASSERT_FALSE(addr.empty()) << serve.error_text();
  NodeProcess send(s.dir, "send", {"send", "--data", (s.dir / "s").string(), "--to", addr,
                                   (s.dir / "src" / "a.txt").string()});
  EXPECT_EQ(send.wait(), 1);
  EXPECT_NE(send.error_text().find("peer rejected the transfer: transfer too large"), std::string::npos)
      << send.error_text();
}

TEST(TarvoNodeProcess, AKilledSenderResumesWhereTheReceiverStopped) {
  Scratch s;
  const std::size_t size = 768u * 1024 * 1024;
  s.random_file(s.dir / "src" / "big.bin", size);
  NodeProcess serve(s.dir, "serve", {"serve", "--data", (s.dir / "r").string(), "--accept",
                                     (s.dir / "dest").string(), "--once"});
  auto addr = serve.addr();
  ASSERT_FALSE(addr.empty()) << serve.error_text();
  const auto dest = s.dir / "dest", received = dest / "big.bin";
  std::uintmax_t held = 0;
  {
    NodeProcess send(s.dir, "send1", {"send", "--data", (s.dir / "s").string(), "--to", addr,
                                      (s.dir / "src" / "big.bin").string()});
    for (auto until = std::chrono::steady_clock::now() + 60s;
         held < size / 8 && std::chrono::steady_clock::now() < until;) {
      held = tarvo::testing::received_so_far(dest);
      std::this_thread::sleep_for(1ms);
    }
    send.kill_now();
  }
  ASSERT_GT(held, 0u);
  ASSERT_FALSE(fs::exists(received)) << "the first sender finished before it could be stopped";
  held = tarvo::testing::received_so_far(dest);

  NodeProcess again(s.dir, "send2", {"send", "--data", (s.dir / "s").string(), "--to", addr,
                                     (s.dir / "src" / "big.bin").string()});
  EXPECT_EQ(again.wait(kLargeFileWait), 0) << again.error_text();
  EXPECT_EQ(serve.wait(), 0) << serve.error_text();
  EXPECT_TRUE(Scratch::same_file(s.dir / "src" / "big.bin", received));
  // The returning sender started from what the receiver held, not from 0.
  for (const auto& e : again.lines())
    if (e.at("type") == "transfer_progress" && e.at("status").at("state") == "active") {
      EXPECT_GE(e.at("bytes_done").get<std::uint64_t>(), held);
      break;
    }
}

TEST(TarvoNodeProcess, AGibibyteFileArrivesWithTheSameDigest) {
  const std::size_t size = 1ull << 30;
  Scratch s(roomy_base(2 * size));
  const auto source = s.dir / "src" / "huge.bin";
  s.random_file(source, size);
  NodeProcess serve(s.dir, "serve", {"serve", "--data", (s.dir / "r").string(), "--accept",
                                     (s.dir / "dest").string(), "--once"});
  auto addr = serve.addr();
  ASSERT_FALSE(addr.empty()) << serve.error_text();
  NodeProcess send(s.dir, "send", {"send", "--data", (s.dir / "s").string(), "--to", addr, source.string()});
  EXPECT_EQ(send.wait(kLargeFileWait), 0) << send.error_text();
  EXPECT_EQ(serve.wait(), 0) << serve.error_text();
  const auto received = s.dir / "dest" / "huge.bin";
  ASSERT_EQ(fs::file_size(received), size);
  EXPECT_EQ(digest_of(received), digest_of(source));
}

TEST(TarvoNodeProcess, ASenderOutlivesARestartedReceiverAndSendsOnlyTheRest) {
  const std::size_t size = 512u * 1024 * 1024;
  Scratch s(roomy_base(2 * size));
  const auto source = s.dir / "src" / "big.bin";
  s.random_file(source, size);
  // The same identity, folder and port each time, so that the sender's address stays right; the
  // restarted receiver resets the old connection, so the sender notices at once.
  const std::vector<std::string> serving{"serve", "--data", (s.dir / "r").string(), "--accept",
                                         (s.dir / "dest").string(), "--port",
                                         std::to_string(free_udp_port()), "--once"};
  NodeProcess first(s.dir, "serve1", serving);
  auto addr = first.addr();
  ASSERT_FALSE(addr.empty()) << first.error_text();
  NodeProcess send(s.dir, "send", {"send", "--data", (s.dir / "s").string(), "--to", addr, source.string()});

  const auto dest = s.dir / "dest", received = dest / "big.bin";
  std::uintmax_t held = 0;
  for (auto until = std::chrono::steady_clock::now() + 60s;
       held < size / 8 && std::chrono::steady_clock::now() < until;) {
    held = tarvo::testing::received_so_far(dest);
    std::this_thread::sleep_for(1ms);
  }
  first.kill_now();
  held = tarvo::testing::received_so_far(dest);
  ASSERT_GE(held, size / 8);
  ASSERT_LT(held, size) << "the transfer finished before the receiver could be stopped";
  // Killed part-way: nothing under the file's own name looks finished.
  EXPECT_FALSE(fs::exists(received));

  NodeProcess second(s.dir, "serve2", serving);
  ASSERT_FALSE(second.addr().empty()) << second.error_text();
  EXPECT_EQ(send.wait(kLargeFileWait), 0) << send.error_text();
  EXPECT_EQ(second.wait(), 0) << second.error_text();
  EXPECT_TRUE(Scratch::same_file(source, received));
  EXPECT_FALSE(fs::exists(dest / ".tarvo-partial"));
  // The restarted receiver's first report comes right after its Accept: it starts from what was
  // on disk, not from 0.
  bool reported = false;
  for (const auto& e : second.lines())
    if (e.value("type", "") == "transfer_progress") {
      EXPECT_GE(e.at("bytes_done").get<std::uint64_t>(), held) << e.dump();
      reported = true;
      break;
    }
  EXPECT_TRUE(reported);
}
