// The peer endpoint under a flood, on loopback: a server process like a node's endpoint, half-open
// floods of 2,000 and 20,000 Initials from 64 ports with a real dial during each, then 2,000
// dials at once, then two attacks that hold places with little bandwidth, a real dial during
// each: handshakes from 16 addresses in networks of their own that answer every Retry and go no
// further (about 150 KB/s), and connections from 20 generated keys on ::1 (another host than the
// real dials' 127.0.0.1) that never open a stream, each dialled again once closed (about 120
// handshakes a second); ten dials one after another during each. Then connections from fresh keys
// that write one byte on a stream and wait, at the same rate, from ::1 and then from the real
// dials' own address (where only a peer the server trusts is sure of a place), and forty devices
// behind one address dialling at once. Prints the server's peak memory and CPU per flood, the dial
// times and the accepted/refused/dropped counts; the last line sums it up for the goals.

#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/log.hpp"
#include "tarvo/net/router.hpp"
#include "tarvo/net/testing/echo.hpp"
#include "tarvo/net/testing/flood.hpp"

#include <fmt/format.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace tarvo;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kAlpn = "tarvo/1";

net::TransportConfig node_transport() {
  net::TransportConfig t;
  t.max_concurrent_bidi_streams = 256;
  t.stream_receive_window = 32u << 20;
  t.receive_window = 128u << 20;
  t.send_window = 128u << 20;
  t.keep_alive_interval = 10s;
  t.max_idle_timeout = *net::IdleTimeout::from(45s);
  return t;
}

// The server: one runtime thread, as the node runs, trusting `trusted` as a desktop node trusts
// its own devices and contacts. Ends when the parent closes the pipe, or after four minutes at
// most.
[[noreturn]] void serve(int report_fd, int stop_fd, net::EndpointId trusted) {
  base::Runtime rt;
  net::EndpointOptions options{net::SecretKey::generate(), {kAlpn}, node_transport(), std::nullopt};
  auto peers = std::make_shared<net::TrustedPeers>();
  peers->replace({trusted});
  options.trusted = peers;
  auto ep = net::Endpoint::bind(rt.executor(), std::move(options));
  if (!ep) _exit(1);
  auto router = net::RouterBuilder(*ep).accept(kAlpn, std::make_shared<net::testing::EchoHandler>()).spawn(rt.executor());
  const auto id = ep->id().bytes();
  // Its IPv4 port, then its IPv6 one (0 without IPv6).
  std::uint16_t ports[2] = {0, 0};
  for (const auto& b : ep->bound_addrs()) ports[b.address().is_v6() ? 1 : 0] = b.port();
  if (write(report_fd, id.data(), id.size()) != static_cast<ssize_t>(id.size()) ||
      write(report_fd, ports, sizeof ports) != sizeof ports)
    _exit(1);
  close(report_fd);
  pollfd p{stop_fd, POLLIN, 0};
  poll(&p, 1, 240'000);
  rt.block_on(router.shutdown());
  _exit(0);
}

struct Proc {
  double rss_mib = 0, peak_mib = 0, cpu_s = 0;
};

Proc read_proc(pid_t pid) {
  Proc p;
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) p.rss_mib = std::stod(line.substr(6)) / 1024;
    if (line.rfind("VmHWM:", 0) == 0) p.peak_mib = std::stod(line.substr(6)) / 1024;
  }
  std::ifstream stat(fmt::format("/proc/{}/stat", pid));
  std::string all((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(all.substr(all.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  p.cpu_s = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
  return p;
}

net::Endpoint bind_client(base::Runtime& rt,
                          const net::SecretKey& key = net::SecretKey::generate()) {
  auto e = net::Endpoint::bind(rt.executor(),
                               net::EndpointOptions{key, {kAlpn}, node_transport(), std::nullopt});
  if (!e) throw std::runtime_error(e.error().chain());
  return *e;
}

}  // namespace

int main() {
  // Each refused or closed attacker connection is a warning of the accept loop's: errors only.
  base::init_logging("error");
  int report[2], stop[2];
  if (pipe(report) != 0 || pipe(stop) != 0) return 1;
  const auto trusted_key = net::SecretKey::generate();
  const pid_t server = fork();
  if (server == 0) {
    close(report[0]);
    close(stop[1]);
    serve(report[1], stop[0], trusted_key.public_key());
  }
  close(report[1]);
  close(stop[0]);
  net::EndpointId::Bytes id{};
  std::uint16_t ports[2] = {0, 0};
  if (read(report[0], id.data(), id.size()) != static_cast<ssize_t>(id.size()) ||
      read(report[0], ports, sizeof ports) != sizeof ports) {
    std::fprintf(stderr, "server did not start\n");
    return 1;
  }
  const net::IpAddr to(boost::asio::ip::address_v4::loopback(), ports[0]);
  const net::PeerAddr peer{*net::EndpointId::from_bytes(id), {to}};
  // The idle hold comes from another host than the real dials: from ::1 where there is IPv6.
  const net::PeerAddr hold_peer =
      ports[1] ? net::PeerAddr{peer.id, {net::IpAddr(boost::asio::ip::address_v6::loopback(), ports[1])}} : peer;

  base::Runtime rt{2};
  auto client = bind_client(rt);
  const Proc idle = read_proc(server);
  std::printf("server at rest: rss %.1f MiB\n", idle.rss_mib);

  double peak_20k = 0, worst_dial_ms = 0;
  for (const std::size_t count : {std::size_t{2000}, std::size_t{20000}}) {
    const auto initials = net::testing::client_initials(count, kAlpn);
    const Proc before = read_proc(server);
    net::testing::FloodReport sent;
    // From 64 ports of one host, as fast as 10,000 a second, bounded to 15 s.
    std::thread flooding([&] { sent = net::testing::flood(to, initials, {64, false, 10'000, 15s, 500ms}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(count / 20));  // about half-way through
    const auto start = Clock::now();
    auto dialled = rt.block_on(net::testing::echo_once(client, peer, kAlpn));
    const double dial_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    flooding.join();
    const Proc after = read_proc(server);
    std::printf("%zu half-open Initials: sent %llu (%.1f MB), replies %.2f MB (%.2fx); server peak rss %.1f MiB, "
                "cpu %.2f s; dial during flood %s in %.1f ms\n",
                count, static_cast<unsigned long long>(sent.sent_packets), sent.sent_bytes / 1e6,
                sent.reply_bytes / 1e6, sent.sent_bytes ? double(sent.reply_bytes) / double(sent.sent_bytes) : 0.0,
                after.peak_mib, after.cpu_s - before.cpu_s, dialled ? "ok" : dialled.error().message().c_str(), dial_ms);
    peak_20k = after.peak_mib;
    worst_dial_ms = std::max(worst_dial_ms, dialled ? dial_ms : 1e9);
  }

  // 2,000 dials at once from 32 devices.
  constexpr int kDials = 2000, kClients = 32;
  std::vector<net::Endpoint> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(bind_client(rt));
  struct Tally {
    int accepted = 0, refused = 0, dropped = 0;
    std::string example;
  } tally;
  const auto start = Clock::now();
  rt.block_on([&]() -> base::Task<void> {
    base::TaskSet<void> set(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < kDials; ++i)
      set.spawn([](net::Endpoint c, net::PeerAddr p, Tally& t) -> base::Task<void> {
        auto r = co_await net::testing::echo_once(c, p, kAlpn);
        if (r)
          ++t.accepted;
        else if (r.error().message().find("handshake failed: too many") != std::string::npos)
          ++t.refused;
        else if (++t.dropped == 1)
          t.example = r.error().chain();
      }(clients[static_cast<std::size_t>(i % kClients)], peer, tally));
    for (;;) {
      auto joined = co_await set.join_next();
      if (!joined) break;
    }
  }());
  const double all_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  std::printf("%d concurrent dials: accepted %d, refused %d, dropped %d in %.0f ms%s%s\n", kDials, tally.accepted,
              tally.refused, tally.dropped, all_ms, tally.example.empty() ? "" : "; first dropped: ",
              tally.example.c_str());

  for (auto& c : clients) rt.block_on(c.close());

  // Ten real dials, one after another, once an attack has run for a while: the slowest, 1e9 when
  // one failed.
  const auto dials_now = [&](const char* during, net::Endpoint& from) {
    constexpr int kTries = 10;
    int ok = 0;
    double worst = 0;
    std::string failure;
    for (int i = 0; i < kTries; ++i) {
      const auto began = Clock::now();
      auto dialled = rt.block_on(net::testing::echo_once(from, peer, kAlpn));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
      if (dialled) {
        ++ok;
        worst = std::max(worst, ms);
      } else if (failure.empty()) {
        failure = dialled.error().message();
      }
    }
    const Proc p = read_proc(server);
    std::printf("dials during %s: %d of %d ok, slowest %.1f ms%s%s; server rss %.1f MiB\n", during, ok, kTries,
                worst, failure.empty() ? "" : "; first failure: ", failure.c_str(), p.rss_mib);
    return ok == kTries ? worst : 1e9;
  };

  // 85 handshakes a second, two Initials each; the server's places are full after a few seconds.
  net::testing::RetryFloodReport retried;
  std::thread retrying([&] {
    retried = net::testing::retry_flood(to, 100'000, kAlpn, {16, true, 85, 12s, 500ms, true});
  });
  std::this_thread::sleep_for(7s);
  const double retry_dial_ms = dials_now("the Retry-answering flood", client);
  retrying.join();
  std::printf("Retry-answering flood: %llu handshakes, %llu Retry answered, sent %.2f MB (%.0f KB/s)\n",
              static_cast<unsigned long long>(retried.sent_packets - retried.answered),
              static_cast<unsigned long long>(retried.answered), retried.sent_bytes / 1e6,
              retried.sent_bytes / 1e3 / 12);

  double idle_dial_ms = 0;
  {
    // As many connections as the endpoint takes in all, and then some; each closed after the 10 s
    // first-stream deadline and dialled again.
    net::testing::IdleHold hold(rt, hold_peer, kAlpn, 20, 60, 120);
    std::this_thread::sleep_for(10s);
    std::printf("idle hold: %zu connections open after %llu dials\n", hold.open(),
                static_cast<unsigned long long>(hold.dials()));
    idle_dial_ms = dials_now("the idle hold", client);
  }

  // A byte on a stream, from fresh keys, as many connections as the endpoint gives strangers and
  // then some; each dialled again once it gives its place up.
  double stream_hold_dial_ms = 0, trusted_dial_ms = 0;
  {
    net::testing::IdleHold hold(rt, hold_peer, kAlpn, 20, 60, 120,
                                net::testing::HoldWith::one_byte);
    std::this_thread::sleep_for(10s);
    std::printf("stream hold from another host: %zu connections open after %llu dials\n",
                hold.open(), static_cast<unsigned long long>(hold.dials()));
    stream_hold_dial_ms = dials_now("the stream hold from another host", client);
  }
  {
    auto trusted_client = bind_client(rt, trusted_key);
    net::testing::IdleHold hold(rt, peer, kAlpn, 20, 60, 120, net::testing::HoldWith::one_byte);
    std::this_thread::sleep_for(10s);
    std::printf("stream hold from the dials' own address: %zu connections open after %llu dials\n",
                hold.open(), static_cast<unsigned long long>(hold.dials()));
    trusted_dial_ms = dials_now("the stream hold from its own address, trusted", trusted_client);
    (void)dials_now("the stream hold from its own address, untrusted", client);
    rt.block_on(trusted_client.close());
  }

  // Forty devices behind one address, more than the handshakes one address may have in progress.
  constexpr int kBurst = 40;
  std::vector<net::Endpoint> burst;
  for (int i = 0; i < kBurst; ++i) burst.push_back(bind_client(rt));
  struct Burst {
    int ok = 0;
    double slowest_ms = 0;
    std::string failure;
  } burst_tally;
  rt.block_on([&]() -> base::Task<void> {
    base::TaskSet<void> set(co_await boost::asio::this_coro::executor);
    for (auto& d : burst)
      set.spawn([](net::Endpoint c, net::PeerAddr p, Burst& t) -> base::Task<void> {
        const auto began = Clock::now();
        auto r = co_await net::testing::echo_once(c, p, kAlpn);
        if (r) {
          ++t.ok;
          t.slowest_ms =
              std::max(t.slowest_ms,
                       std::chrono::duration<double, std::milli>(Clock::now() - began).count());
        } else if (t.failure.empty()) {
          t.failure = r.error().message();
        }
      }(d, peer, burst_tally));
    for (;;) {
      auto joined = co_await set.join_next();
      if (!joined) break;
    }
  }());
  std::printf("%d devices behind one address at once: %d served, slowest %.0f ms%s%s\n", kBurst,
              burst_tally.ok, burst_tally.slowest_ms,
              burst_tally.failure.empty() ? "" : "; first failure: ", burst_tally.failure.c_str());
  for (auto& d : burst) rt.block_on(d.close());

  rt.block_on(client.close());
  close(stop[1]);
  waitpid(server, nullptr, 0);
  std::printf(
      "halfopen_rss_mib=%.1f dial_during_flood_ms=%.0f dropped_connections=%d "
      "dial_during_retry_flood_ms=%.0f "
      "dial_during_idle_hold_ms=%.0f dial_during_stream_hold_ms=%.0f "
      "trusted_dial_during_own_address_hold_ms=%.0f "
      "burst_served=%d/%d burst_slowest_ms=%.0f\n",
      peak_20k, worst_dial_ms, tally.dropped, retry_dial_ms, idle_dial_ms, stream_hold_dial_ms,
      trusted_dial_ms, burst_tally.ok, kBurst, burst_tally.slowest_ms);
  return 0;
}
