// What a few hosts can make the relay hold: connections, proven or not, descriptors and memory.

#include "tarvo/net/relay/relay_link.hpp"
#include "tarvo/relay/relay_server.hpp"
#include "tarvo/relay/testing/raw_client.hpp"
#include "tarvo/relay/testing/silent_hold.hpp"
#include "tarvo/testing/relay_process_support.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"

#include <boost/asio/connect.hpp>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace tarvo::relay {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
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

// Whether the relay has closed the connection: a read ends in an error.
bool closed_by_relay(RawClient& c) {
  beast::error_code ec;
  beast::flat_buffer b;
  c.ws.read(b, ec);
  return static_cast<bool>(ec);
}

TEST(RelayCaps, ANewcomerTakesThePlaceOfTheOldestHandshakeThenOfTheLongestIdleLink) {
  RelayServerOptions o;
  o.connections = {
      .total = 100, .per_addr = 3, .unproven = 100, .unproven_per_addr = 2, .idle_after = 0ms};
  auto relay = RelayServer::start(o);
  ASSERT_TRUE(relay) << relay.error().chain();
  const auto port = (*relay)->port();
  const auto url = (*relay)->url();

  // Two that never prove a key hold the address's handshake places; a third closes the older.
  RawClient older(port), newer(port);
  (void)older.challenge();
  (void)newer.challenge();
  RawClient third(port);
  ASSERT_TRUE(testing::prove(third, SecretKey::generate(), url));
  EXPECT_TRUE(closed_by_relay(older));
  // The address is full (one proven, two proving): a handshake gives way before a link does.
  RawClient fourth(port);
  const auto nonce = fourth.challenge();
  RawClient fifth(port);
  EXPECT_TRUE(closed_by_relay(newer));
  ASSERT_TRUE(std::holds_alternative<testing::wire::Welcome>(
      fourth.answer(testing::auth_for(SecretKey::generate(), url, nonce))));
  ASSERT_TRUE(testing::prove(fifth, SecretKey::generate(), url));
  // Three idle links: the one idle the longest goes, told why.
  RawClient sixth(port);
  ASSERT_TRUE(testing::prove(sixth, SecretKey::generate(), url));
  ASSERT_TRUE(closed_by_relay(third));
  EXPECT_NE(std::string(third.ws.reason().reason.c_str()).find("gives way"), std::string::npos)
      << third.ws.reason().reason.c_str();
  // The link that gave way leaves the relay's clients.
  for (int i = 0; i < 200 && (*relay)->clients() != 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ((*relay)->clients(), 3u);
}

// Links with fresh keys that connect one after another, each waited for, then exchange a datagram
// with a partner both ways; how many were served so without ever losing their connection.
std::size_t crowd_served(const std::string& url, std::size_t n) {
  base::Runtime rt(2);
  std::vector<SecretKey> keys;
  std::vector<std::unique_ptr<net::RelayLink>> links;
  auto wait_connected = [&](net::RelayLink& l) {
    auto w = l.watch();
    return rt.block_on([&]() -> base::Task<bool> {
      for (;;) {
        if (w.current().state == net::RelayLinkState::connected) co_return true;
        auto r = co_await base::race(w.updated(), base::sleep(20s));
        if (r.index() == 1 || !std::get<0>(r)) co_return false;
      }
    }());
  };
  std::size_t connected = 0;
  for (std::size_t i = 0; i < n; ++i) {
    keys.push_back(SecretKey::generate());
    links.push_back(std::make_unique<net::RelayLink>(rt.executor()));
    EXPECT_TRUE(links.back()->start(net::RelayUrl{url}, keys.back()));
    connected += wait_connected(*links.back());
  }
  std::size_t served = 0;
  const std::vector<std::uint8_t> hello(100, 7);
  const std::vector<std::span<const std::uint8_t>> one{hello};
  for (std::size_t i = 0; i + 1 < n; i += 2) {
    auto& a = *links[i];
    auto& b = *links[i + 1];
    (void)a.send(keys[i + 1].public_key(), one);
    (void)b.send(keys[i].public_key(), one);
    for (auto* l : {&b, &a}) {
      auto got = rt.block_on([&]() -> base::Task<std::optional<net::RelayInbound>> {
        auto r = co_await base::race(l->receiver().recv(), base::sleep(20s));
        co_return r.index() == 0 ? std::get<0>(std::move(r)) : std::nullopt;
      }());
      served +=
          got && std::holds_alternative<net::RelayDatagram>(*got) && l->status().sessions == 1;
    }
  }
  for (auto& l : links) rt.block_on(l->close());
  EXPECT_EQ(connected, n);
  return served;
}

TEST(RelayCaps, ACrowdBehindOneAddressIsServedBesideAHostileDevice) {
  // Connections from each of `from`: silent ones (reopened as they close), or idle links.
  struct Hold {
    std::vector<std::string> from;
    std::size_t each = 0;
  };
  struct Shape {
    const char* name;
    ConnectionLimits limits;
    Hold silent, idle;
  };
  const std::vector<std::string> crowds = {"127.0.0.1"};
  const std::vector<std::string> elsewhere = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                              "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
  auto limits = [](std::size_t total, std::size_t per_addr, std::size_t unproven,
                   std::size_t unproven_per_addr) {
    return ConnectionLimits{total, per_addr, unproven, unproven_per_addr, 300ms};
  };
  const Shape shapes[] = {
      {"silent connections at the crowd's address", limits(1000, 1000, 1000, 16), {crowds, 16}, {}},
      {"idle links with fresh keys holding all of the crowd's address's places",
       limits(1000, 160, 1000, 1000),
       {},
       {crowds, 160}},
      {"silent connections from other addresses holding all the relay's handshakes",
       limits(1000, 1000, 64, 8),
       {elsewhere, 8},
       {}},
      {"idle links from other addresses filling the relay",
       limits(160, 1000, 1000, 1000),
       {},
       {elsewhere, 20}},
  };
  // More than the 64 that one address could hold before.
  constexpr std::size_t kCrowd = 96;
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape.name);
    RelayServerOptions o;
    o.connections = shape.limits;
    auto relay = RelayServer::start(o);
    ASSERT_TRUE(relay) << relay.error().chain();
    std::vector<std::unique_ptr<RawClient>> idle;
    for (const auto& source : shape.idle.from)
      for (std::size_t i = 0; i < shape.idle.each; ++i) {
        idle.push_back(std::make_unique<RawClient>((*relay)->port(), source));
        ASSERT_TRUE(testing::prove(*idle.back(), SecretKey::generate(), (*relay)->url()));
      }
    // Past the idle window, as links that hold their places for nothing are.
    if (!idle.empty()) std::this_thread::sleep_for(shape.limits.idle_after + 100ms);
    testing::SilentHold silent((*relay)->port(), shape.silent.from, shape.silent.each);
    EXPECT_EQ(crowd_served((*relay)->url(), kCrowd), kCrowd);
  }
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

// Clients with fresh keys, each proven at the relay (all of them, unless `proven` says otherwise).
struct ProvenClients {
  ProvenClients(const RelayProcess& relay, std::size_t n) {
    for (std::size_t i = 0; i < n && proven; ++i) {
      keys.push_back(SecretKey::generate());
      clients.push_back(std::make_unique<RawClient>(relay.port));
      proven = testing::prove(*clients.back(), keys.back(), relay.url);
    }
  }
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<SecretKey> keys;
  bool proven = true;
};

TEST(RelayMemory, ClientsThatSentALargeMessageAndWentQuietHoldLittle) {
  RelayProcess relay;
  ASSERT_NE(relay.port, 0) << relay.child.err_text();
  const pid_t pid = relay.child.pid();
  constexpr std::size_t kClients = 300;
  ProvenClients proven(relay, kClients);
  ASSERT_TRUE(proven.proven);
  auto& clients = proven.clients;
  const auto& keys = proven.keys;
  std::this_thread::sleep_for(200ms);
  const std::uint64_t before = tarvo::testing::resident_bytes(pid);
  // Each sends one message of the largest size to the next, which reads nothing; then all are quiet.
  const std::vector<std::uint8_t> datagram(2000, 0x5a);
  for (std::size_t i = 0; i < kClients; ++i)
    clients[i]->write(
        testing::full_message(keys[(i + 1) % kClients].public_key().bytes(), datagram));
  // Kept, their buffers would hold two or three times 64 KiB a client; what they freed goes back
  // to the system at the relay's next return of memory, every few seconds: on a loaded machine
  // the relay may need a few rounds to get through the messages first.
  const std::uint64_t bound = before + kClients * 16 * 1024;
  std::uint64_t after = 0;
  for (int i = 0; i < 300 && (after = tarvo::testing::resident_bytes(pid)) >= bound; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_LT(after, bound) << "resident before the messages: " << before;
}

TEST(RelayMemory, WhatClientsThatLeftHeldGoesBackToTheSystem) {
  RelayProcess relay;
  ASSERT_NE(relay.port, 0) << relay.child.err_text();
  const pid_t pid = relay.child.pid();
  std::this_thread::sleep_for(200ms);
  const std::uint64_t before = tarvo::testing::resident_bytes(pid);
  // Rounds of clients that prove their keys, send the next one a datagram and leave.
  constexpr std::size_t kClients = 1000;
  const std::vector<std::uint8_t> datagram(1200, 0x5a);
  for (int round = 0; round < 3; ++round) {
    ProvenClients round_of(relay, kClients);
    ASSERT_TRUE(round_of.proven);
    for (std::size_t i = 0; i < kClients; ++i)
      round_of.clients[i]->write(
          testing::one_record(round_of.keys[(i + 1) % kClients].public_key().bytes(), datagram));
    for (auto& c : round_of.clients) (void)c->read();
  }
  // What they held is free once they are gone, and goes back to the system at the relay's next
  // return of memory; what stays is what the relay keeps for the next as many clients at once
  // (about 5 KiB a client, kept by the sockets' reactor). Kept, it would be about 16 KiB a client.
  const std::uint64_t bound = before + kClients * 8 * 1024;
  std::uint64_t after = 0;
  for (int i = 0; i < 300 && (after = tarvo::testing::resident_bytes(pid)) >= bound; ++i)
    std::this_thread::sleep_for(100ms);
  EXPECT_LT(after, bound) << "resident before the clients: " << before;
}

}  // namespace
}  // namespace tarvo::relay
