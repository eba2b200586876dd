// Two endpoints in two processes: the peer is tests/peer_process.cpp, started per test.

#include "endpoint_fixture.hpp"

#include "tarvo/base/hex.hpp"

#include <gmock/gmock.h>
#include <sodium.h>

#include <csignal>
#include <cstdio>
#include <string>

#include <sys/wait.h>
#include <unistd.h>

namespace tarvo::net::testing {
namespace {

using base::Task;
using namespace std::chrono_literals;

class PeerProcess {
 public:
  PeerProcess(const SecretKey& key, std::size_t bytes, const char* mode, std::uint16_t port = 0) {
    int out[2];
    if (pipe(out) != 0) throw std::runtime_error("pipe");
    const std::string seed = base::hex_encode(key.bytes());
    const std::string n = std::to_string(bytes);
    const std::string fixed = std::to_string(port);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      close(out[0]);
      close(out[1]);
      execl(TARVO_NET_PEER_PROCESS, TARVO_NET_PEER_PROCESS, seed.c_str(), n.c_str(), mode,
            port ? fixed.c_str() : static_cast<char*>(nullptr), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    unsigned p = 0;
    if (!f || std::fscanf(f, "port=%u", &p) != 1) throw std::runtime_error("peer did not start");
    std::fclose(f);
    port_ = static_cast<std::uint16_t>(p);
  }
  ~PeerProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  void kill_now() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  int wait_exit() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  std::uint16_t port() const { return port_; }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

PeerAddr addr_of(const SecretKey& key, std::uint16_t port) {
  return {key.public_key(), {IpAddr(boost::asio::ip::address_v4::loopback(), port)}};
}

TEST(TwoProcesses, TransferAcrossProcessesWithDigestAndClose) {
  constexpr std::size_t kBytes = 24 * 1024 * 1024;
  const SecretKey key = SecretKey::generate();
  PeerProcess peer(key, kBytes, "finish");
  base::Runtime rt{2};
  auto ep = bind_endpoint(rt);
  rt.block_on([&]() -> Task<void> {
    CO_REQUIRE(c, co_await ep.dial(addr_of(key, peer.port()), kAlpn));
    EXPECT_EQ(c->remote_id(), key.public_key());
    CO_REQUIRE(s, co_await c->open_bi());
    const std::array<std::uint8_t, 1> go = {5};
    CO_REQUIRE_OK(co_await s->first.write_all(go));
    std::vector<std::uint8_t> got(kBytes);
    CO_REQUIRE_OK(co_await s->second.read_exact(got));
    std::array<std::uint8_t, 1> extra{};
    CO_REQUIRE(n, co_await s->second.read_some(extra));
    EXPECT_EQ(*n, 0u);
    EXPECT_TRUE(got == pattern(kBytes, 5));
    c->close(0, "done");
  }());
  EXPECT_EQ(peer.wait_exit(), 0);  // the peer saw code 0 "done"
  rt.block_on(ep.close());
}

TEST(TwoProcesses, PeerThatVanishesMidStreamEndsTheRead) {
  constexpr std::size_t kBytes = 8 * 1024 * 1024;
  const SecretKey key = SecretKey::generate();
  PeerProcess peer(key, kBytes, "stall");
  base::Runtime rt{2};
  auto t = test_transport();
  // Short, so the test ends soon after the kill; not so short that a peer slowed by a sanitizer
  // or starved by a loaded machine falls silent that long while it still sends.
  t.max_idle_timeout = *IdleTimeout::from(3s);
  auto ep = bind_endpoint(rt, t);
  rt.block_on([&]() -> Task<void> {
    CO_REQUIRE(c, co_await ep.dial(addr_of(key, peer.port()), kAlpn));
    CO_REQUIRE(s, co_await c->open_bi());
    const std::array<std::uint8_t, 1> go = {6};
    CO_REQUIRE_OK(co_await s->first.write_all(go));
    std::vector<std::uint8_t> half(kBytes / 2);
    CO_REQUIRE_OK(co_await s->second.read_exact(half));
    peer.kill_now();
    std::vector<std::uint8_t> rest(kBytes);  // more than the peer will ever send
    auto r = co_await s->second.read_exact(rest);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "timed out");
    }
    EXPECT_EQ(c->close_reason()->kind, CloseReason::Kind::timed_out);
  }());
  rt.block_on(ep.close());
}

// The same device back on the same port answers the old connection's packets with a reset that
// the other side accepts, so it ends at once instead of after the idle time-out.
TEST(TwoProcesses, ARestartedPeerResetsTheOldConnection) {
  constexpr std::size_t kBytes = 8 * 1024 * 1024;
  const SecretKey key = SecretKey::generate();
  auto first = std::make_unique<PeerProcess>(key, kBytes, "stall");
  const std::uint16_t port = first->port();
  base::Runtime rt{2};
  auto t = test_transport();
  auto ep = bind_endpoint(rt, t);
  rt.block_on([&]() -> Task<void> {
    auto dialling = ep.dial(addr_of(key, port), kAlpn);  // named: GCC 12 and co_await temporaries
    CO_REQUIRE(c, co_await std::move(dialling));
    CO_REQUIRE(s, co_await c->open_bi());
    const std::array<std::uint8_t, 1> go = {6};
    CO_REQUIRE_OK(co_await s->first.write_all(go));
    std::vector<std::uint8_t> half(kBytes / 2);
    CO_REQUIRE_OK(co_await s->second.read_exact(half));
    first->kill_now();
    PeerProcess second(key, kBytes, "stall", port);
    // Anything sent now reaches the new process, which knows nothing of this connection.
    const std::vector<std::uint8_t> more(64 * 1024, 1);
    (void)co_await s->first.write_all(more);
    const auto reason = co_await c->closed();
    EXPECT_EQ(reason.kind, CloseReason::Kind::stateless_reset) << reason.to_string();
    EXPECT_EQ(reason.to_string(), "reset by peer (stateless reset)");
  }());
  rt.block_on(ep.close());
}

}  // namespace
}  // namespace tarvo::net::testing
