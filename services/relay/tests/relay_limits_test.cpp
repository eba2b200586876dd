// What a few hosts can make the relay hold: connections, proven or not, descriptors and memory.

#include "raw_client.hpp"
#include "tarvo/relay/relay_server.hpp"
#include "tarvo/testing/relay_process_support.hpp"

#include <boost/asio/connect.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tarvo::relay {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using net::SecretKey;
using testing::RawClient;
using tcp = asio::ip::tcp;

// Whether the relay closes a new connection before it hears any challenge.
bool closed_at_once(std::uint16_t port) {
  try {
    RawClient c(port);
    (void)c.challenge();
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

// Whether a new connection is taken within a few seconds, as places come back.
bool taken_soon(std::uint16_t port) {
  for (int i = 0; i < 100; ++i) {
    if (!closed_at_once(port)) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

TEST(RelayCaps, ConnectionsPastTheCapsAreClosedAtOnceAndPlacesComeBack) {
  RelayServerOptions o;
  o.connections = {100, 3, 100, 2};
  auto relay = RelayServer::start(o);
  ASSERT_TRUE(relay) << relay.error().chain();
  const auto port = (*relay)->port();
  const auto url = (*relay)->url();

  // Two that never prove a key hold this address's unproven places.
  auto silent = std::make_unique<RawClient>(port);
  (void)silent->challenge();
  RawClient proving(port);
  const auto nonce = proving.challenge();
  EXPECT_TRUE(closed_at_once(port)) << "a third unproven connection from the address";
  // A proven one no longer counts as unproven, but still as a connection of the address.
  ASSERT_TRUE(std::holds_alternative<testing::wire::Welcome>(
      proving.answer(testing::auth_for(SecretKey::generate(), url, nonce))));
  RawClient third(port);
  (void)third.challenge();
  EXPECT_TRUE(closed_at_once(port)) << "a fourth connection from the address";
  // A connection that ends gives its place back.
  silent.reset();
  EXPECT_TRUE(taken_soon(port));
}

// tarvo-relay as a child process on a free port, with caps that one loopback address does not
// reach and, when given, a descriptor limit.
struct RelayProcess {
  explicit RelayProcess(std::optional<unsigned> max_descriptors = std::nullopt)
      : dir("relay-limits"),
        child(dir.path, "relay",
              {"/bin/sh", "-c",
               (max_descriptors ? "ulimit -n " + std::to_string(*max_descriptors) + "; " : std::string()) +
                   "exec \"$0\" --listen 127.0.0.1:0 --max-clients-per-address 100000 "
                   "--max-unproven-per-address 100000 --max-unproven 100000",
               TARVO_RELAY_BIN}),
        url(child.first_line()) {
    const auto colon = url.rfind(':');
    if (colon != std::string::npos) port = static_cast<std::uint16_t>(std::stoul(url.substr(colon + 1)));
  }
  tarvo::testing::ScratchDir dir;
  tarvo::testing::Child child;
  std::string url;
  std::uint16_t port = 0;
};

TEST(RelayDescriptors, AtTheLimitTheAcceptLoopWaitsAndAcceptsAgainLater) {
  constexpr unsigned kDescriptors = 64;
  RelayProcess relay(kDescriptors);
  ASSERT_NE(relay.port, 0) << relay.child.err_text();
  const pid_t pid = relay.child.pid();
  // More connections than the relay has descriptors; they prove nothing and wait.
  asio::io_context io;
  std::vector<tcp::socket> idle;
  for (unsigned i = 0; i < kDescriptors + 16; ++i) {
    boost::system::error_code ec;
    idle.emplace_back(io).connect({asio::ip::address_v4::loopback(), relay.port}, ec);
    ASSERT_FALSE(ec) << ec.message();
  }
  for (int i = 0; i < 500 && tarvo::testing::open_descriptors(pid) < kDescriptors; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_GE(tarvo::testing::open_descriptors(pid), kDescriptors);
  const auto before = tarvo::testing::cpu_ticks(pid);
  std::this_thread::sleep_for(1s);
  EXPECT_LT(tarvo::testing::cpu_ticks(pid) - before, static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK) / 4))
      << "CPU ticks in one second at the descriptor limit";
  idle.clear();
  EXPECT_TRUE(taken_soon(relay.port));
}

TEST(RelayMemory, ClientsThatSentALargeMessageAndWentQuietHoldLittle) {
  RelayProcess relay;
  ASSERT_NE(relay.port, 0) << relay.child.err_text();
  const pid_t pid = relay.child.pid();
  constexpr std::size_t kClients = 300;
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<SecretKey> keys;
  for (std::size_t i = 0; i < kClients; ++i) {
    keys.push_back(SecretKey::generate());
    clients.push_back(std::make_unique<RawClient>(relay.port));
    ASSERT_TRUE(testing::prove(*clients.back(), keys.back(), relay.url)) << i;
  }
  std::this_thread::sleep_for(200ms);
  const std::uint64_t before = tarvo::testing::resident_bytes(pid);
  // Each sends one message of the largest size to the next, which reads nothing; then all are quiet.
  const std::vector<std::uint8_t> datagram(2000, 0x5a);
  for (std::size_t i = 0; i < kClients; ++i) {
    testing::wire::Bytes m{static_cast<std::uint8_t>(testing::wire::MsgType::datagrams)};
    while (m.size() + testing::wire::kRecordHeader + datagram.size() <= testing::wire::kMaxMessage)
      testing::wire::append_record(m, keys[(i + 1) % kClients].public_key().bytes(), datagram);
    clients[i]->write(m);
  }
  // Kept, their buffers would hold two or three times 64 KiB a client; what they freed goes back
  // to the system at the relay's next return of memory, every few seconds: on a loaded machine
  // the relay may need a few rounds to get through the messages first.
  const std::uint64_t bound = before + kClients * 16 * 1024;
  std::uint64_t after = 0;
  for (int i = 0; i < 300 && (after = tarvo::testing::resident_bytes(pid)) >= bound; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_LT(after, bound) << "resident before the messages: " << before;
}

}  // namespace
}  // namespace tarvo::relay
