// relay-bench: starts a real tarvo-relay and measures its peak memory and CPU, first with many
// connected idle clients, then with pairs of clients exchanging datagrams both ways, then with
// many clients that each send one message of the largest size and go quiet; then, on relays of
// their own, the memory that rounds of clients who leave keep, and honest clients beside a
// hostile device's holds; then times a tarvo-node transfer of one file on loopback, straight and
// through the relay.
//
//   relay-bench [--clients N] [--pairs P] [--seconds S] [--burst-clients B] [--closed-clients C]
//               [--holds H] [--transfer-mib M]
//               (defaults 1000, 50, 5, 10000, 3000, 1, 512; B = 0 skips the burst, C = 0 the closed
//               clients, H = 0 the holds, M = 0 the transfers)
//
// pair_mbps is the mean of what one pair receives, both directions together, in MB/s (10^6 bytes).
// The burst's line: relay_rss_after_burst_mib=D, the relay's resident memory once the B clients
// that each sent one 64 KiB message are quiet (they stay connected).
// The closed clients' line: relay_rss_after_closed_mib=D, the relay's resident memory once the C
// clients that each connected, sent a datagram and left are gone, beside its memory at rest
// before them.
// The holds' lines: how many honest links from one address a relay with its default caps serves
// beside a hostile device's holds (silent connections, idle links with fresh keys).
// The last line: relayed_mbps=A direct_mbps=B idle_clients=N relay_rss_mib=C, where C is the
// relay's peak resident memory with the idle clients connected.

#include "hold_shapes.hpp"
#include "tarvo/net/relay/relay_link.hpp"
#include "tarvo/testing/relay_process_support.hpp"
#include "transfer_run.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using tarvo::base::Task;
using tarvo::net::RelayDatagram;
using tarvo::net::RelayLink;
using tarvo::net::RelayLinkState;
using Clock = std::chrono::steady_clock;

struct Relay {
  pid_t pid = -1;
  std::string url;
  ~Relay() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

bool start_relay(Relay& r) {
  int out[2];
  if (pipe(out) != 0) return false;
  r.pid = fork();
  if (r.pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // All clients come from one address here.
    execl(TARVO_RELAY_BIN, TARVO_RELAY_BIN, "--listen", "127.0.0.1:0", "--max-clients-per-address", "100000",
          "--max-unproven-per-address", "100000", "--max-unproven", "100000", nullptr);
    _exit(127);
  }
  close(out[1]);
  char c;
  while (read(out[0], &c, 1) == 1 && c != '\n') r.url += c;
  close(out[0]);
  return !r.url.empty();
}

// Peak and current resident memory of the relay in MiB, from its status file.
struct Memory {
  double peak_mib = 0, now_mib = 0;
};
Memory relay_memory(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  Memory m;
  for (std::string line; std::getline(in, line);) {
    std::istringstream s(line);
    std::string key;
    double kib = 0;
    s >> key >> kib;
    if (key == "VmHWM:") m.peak_mib = kib / 1024;
    if (key == "VmRSS:") m.now_mib = kib / 1024;
  }
  return m;
}

// CPU seconds the relay has used so far (user and system).
double relay_cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  std::istringstream s(stat.substr(stat.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && s >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void raise_fd_limit(std::size_t want) {
  rlimit l{};
  if (getrlimit(RLIMIT_NOFILE, &l) != 0) return;
  if (l.rlim_cur >= want) return;
  l.rlim_cur = std::min<rlim_t>(l.rlim_max, want);
  setrlimit(RLIMIT_NOFILE, &l);
}

// Offers its partner a batch of datagrams every millisecond, about 50 MB/s, more than a pair
// gets through; what the link does not take is dropped, as with QUIC over a full link.
Task<void> pump(RelayLink& self, const tarvo::net::EndpointId& partner, Clock::time_point until) {
  const std::vector<std::uint8_t> datagram(1200, 0x5a);
  const std::vector<std::span<const std::uint8_t>> batch(40, datagram);
  while (Clock::now() < until) {
    (void)self.send(partner, batch);
    co_await tarvo::base::sleep(1ms);
  }
}

// Starts links with fresh keys and waits until they are connected (bounded: a link that never gets
// there is counted out); how many are.
std::size_t connect_links(tarvo::base::Runtime& rt, const std::string& url, std::size_t n,
                          std::vector<std::unique_ptr<RelayLink>>& links, std::vector<tarvo::net::EndpointId>& ids) {
  for (std::size_t i = 0; i < n; ++i) {
    auto key = tarvo::net::SecretKey::generate();
    ids.push_back(key.public_key());
    links.push_back(std::make_unique<RelayLink>(rt.executor()));
    if (!links.back()->start(tarvo::net::RelayUrl{url}, key)) return 0;
  }
  const auto deadline = Clock::now() + 120s;
  std::size_t connected = 0;
  while (Clock::now() < deadline) {
    connected = 0;
    for (auto& l : links) connected += l->status().state == RelayLinkState::connected;
    if (connected == n) break;
    std::this_thread::sleep_for(100ms);
  }
  return connected;
}

std::uint64_t size_of(const tarvo::net::RelayInbound& in) {
  const auto* d = std::get_if<RelayDatagram>(&in);
  return d ? d->data.size() : 0;
}

// Counts the bytes that arrive until the time is up.
Task<void> count(RelayLink& self, Clock::time_point until, std::atomic<std::uint64_t>& received) {
  while (Clock::now() < until) {
    auto in = co_await tarvo::base::race(self.receiver().recv(),
                                         tarvo::base::sleep(until - Clock::now()));
    if (in.index() == 1 || !std::get<0>(in)) break;
    std::uint64_t bytes = size_of(*std::get<0>(in));
    // Take what else is there without waiting, as an endpoint would.
    for (std::size_t n = 0; n < 256; ++n) {
      auto more = self.receiver().try_recv();
      if (!more) break;
      bytes += size_of(*more);
    }
    received += bytes;
  }
}

// On tmpfs when it has room, so that the disk does not set the pace.
std::filesystem::path transfer_dir(std::size_t bytes) {
  std::error_code ec;
  auto shm = std::filesystem::space("/dev/shm", ec);
  const std::filesystem::path base =
      !ec && shm.available > 3 * bytes ? "/dev/shm" : std::filesystem::temp_directory_path();
  return base / ("tarvo-relay-bench-" + std::to_string(getpid()));
}

void write_random_file(const std::filesystem::path& p, std::size_t size) {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::vector<char> block(8 << 20);
  std::ofstream out(p, std::ios::binary);
  for (std::size_t done = 0; done < size; done += block.size()) {
    const auto n = std::min(block.size(), size - done);
    random.read(block.data(), static_cast<std::streamsize>(n));
    out.write(block.data(), static_cast<std::streamsize>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t clients = 1000, pairs = 50, transfer_mib = 512, burst_clients = 10000,
              closed_clients = 3000;
  int seconds = 5;
  bool holds = true;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--clients") == 0) clients = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--pairs") == 0) pairs = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atoi(argv[i + 1]);
    else if (std::strcmp(argv[i], "--transfer-mib") == 0)
      transfer_mib = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--burst-clients") == 0)
      burst_clients = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--closed-clients") == 0)
      closed_clients = std::strtoull(argv[i + 1], nullptr, 10);
    else if (std::strcmp(argv[i], "--holds") == 0)
      holds = std::strcmp(argv[i + 1], "0") != 0;
    else {
      std::fprintf(stderr,
                   "usage: %s [--clients N] [--pairs P] [--seconds S] [--burst-clients B] "
                   "[--closed-clients C] "
                   "[--holds H] [--transfer-mib M]\n",
                   argv[0]);
      return 64;
    }
  }
  pairs = std::min(pairs, clients / 2);
  // Each client is a socket here and one in the relay, which inherits the limit (from the hard
  // limit, 20,000 on the machines this runs on, which 10,000 clients need).
  const std::size_t want_fds = std::max({clients, burst_clients, closed_clients}) + 256;
  raise_fd_limit(want_fds);
  if (rlimit l{}; getrlimit(RLIMIT_NOFILE, &l) == 0 && l.rlim_cur < want_fds)
    std::fprintf(stderr, "relay-bench: only %llu descriptors (ulimit -n), %zu wanted\n",
                 static_cast<unsigned long long>(l.rlim_cur), want_fds);

  Relay relay;
  if (!start_relay(relay)) {
    std::fprintf(stderr, "relay-bench: tarvo-relay did not start\n");
    return 1;
  }
  std::printf("relay %s (pid %d)\n", relay.url.c_str(), relay.pid);

  tarvo::base::Runtime rt(4);
  std::vector<std::unique_ptr<RelayLink>> links;
  std::vector<tarvo::net::EndpointId> ids;

  const std::size_t connected = connect_links(rt, relay.url, clients, links, ids);
  const double cpu0 = relay_cpu_seconds(relay.pid);
  std::this_thread::sleep_for(2s);
  const double idle_cpu = (relay_cpu_seconds(relay.pid) - cpu0) / 2 * 100;
  const auto idle_mem = relay_memory(relay.pid);
  std::printf("idle: %zu of %zu clients connected, relay rss %.1f MiB (peak %.1f MiB), cpu %.1f%%\n",
              connected, clients, idle_mem.now_mib, idle_mem.peak_mib, idle_cpu);

  std::atomic<std::uint64_t> received{0};
  const auto start = Clock::now();
  const auto until = start + std::chrono::seconds(seconds);
  const double cpu1 = relay_cpu_seconds(relay.pid);
  std::vector<std::future<void>> running;
  for (std::size_t p = 0; p < pairs; ++p) {
    auto& a = *links[2 * p];
    auto& b = *links[2 * p + 1];
    auto spawn = [&](Task<void> t) {
      running.push_back(boost::asio::co_spawn(tarvo::base::new_strand(rt.executor()), std::move(t),
                                              boost::asio::use_future));
    };
    spawn(pump(a, ids[2 * p + 1], until));
    spawn(pump(b, ids[2 * p], until));
    spawn(count(a, until, received));
    spawn(count(b, until, received));
  }
  for (auto& f : running) f.get();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double busy_cpu = (relay_cpu_seconds(relay.pid) - cpu1) / elapsed * 100;
  const auto busy_mem = relay_memory(relay.pid);
  const double pair_mbps = pairs ? static_cast<double>(received) / 1e6 / elapsed / pairs : 0;
  std::printf("pairs: %zu pairs for %.1f s, %.1f MB/s per pair (%.1f MB/s in all), relay rss %.1f "
              "MiB (peak %.1f MiB), cpu %.1f%%\n",
              pairs, elapsed, pair_mbps, pair_mbps * pairs, busy_mem.now_mib, busy_mem.peak_mib,
              busy_cpu);

  for (auto& l : links) rt.block_on(l->close());
  links.clear();
  ids.clear();
  std::printf("idle_clients=%zu relay_rss_mib=%.1f pairs=%zu pair_mbps=%.1f\n", connected,
              idle_mem.peak_mib, pairs, pair_mbps);

  std::size_t burst_connected = 0;
  if (burst_clients > 0) {
    burst_connected = connect_links(rt, relay.url, burst_clients, links, ids);
    const auto before = relay_memory(relay.pid);
    // One message of the largest size each, to the next client, which reads it; then quiet.
    const std::vector<std::uint8_t> datagram(2000, 0x5a);
    const std::vector<std::span<const std::uint8_t>> message(32, datagram);
    for (std::size_t i = 0; i < links.size(); ++i) (void)links[i]->send(ids[(i + 1) % ids.size()], message);
    // Past the relay's next round of handing freed memory back.
    std::this_thread::sleep_for(8s);
    const auto after = relay_memory(relay.pid);
    std::printf("burst: %zu of %zu clients connected, relay rss %.1f MiB before the messages, %.1f MiB once "
                "quiet (peak %.1f MiB)\n",
                burst_connected, burst_clients, before.now_mib, after.now_mib, after.peak_mib);
    std::printf("relay_rss_after_burst_mib=%.1f\n", after.now_mib);
    for (auto& l : links) rt.block_on(l->close());
    links.clear();
  }

  // Rounds of clients that connect, send and leave: what stays of them after the first round is
  // what the relay keeps for reuse, and the rounds after it show whether it grows.
  constexpr int kClosedRounds = 3;
  std::size_t closed_connected = closed_clients * kClosedRounds;
  if (closed_clients > 0) {
    // On a relay of its own, so that at rest is as it starts.
    Relay fresh;
    if (!start_relay(fresh)) {
      std::fprintf(stderr, "relay-bench: tarvo-relay did not start\n");
      return 1;
    }
    std::this_thread::sleep_for(1s);
    const auto rest = relay_memory(fresh.pid);
    std::string after_rounds;
    Memory after;
    for (int round = 0; round < kClosedRounds; ++round) {
      closed_connected -= closed_clients - connect_links(rt, fresh.url, closed_clients, links, ids);
      // One datagram each to the next client, so that every queue has had a sender; then all leave.
      const std::vector<std::uint8_t> datagram(1200, 0x5a);
      const std::vector<std::span<const std::uint8_t>> one(1, datagram);
      for (std::size_t i = 0; i < links.size(); ++i)
        (void)links[i]->send(ids[(i + 1) % ids.size()], one);
      std::this_thread::sleep_for(1s);
      for (auto& l : links) rt.block_on(l->close());
      links.clear();
      ids.clear();
      // Past the relay's next round of handing freed memory back.
      std::this_thread::sleep_for(7s);
      after = relay_memory(fresh.pid);
      char figure[32];
      std::snprintf(figure, sizeof figure, "%s%.1f", round ? ", " : "", after.now_mib);
      after_rounds += figure;
    }
    std::printf(
        "closed: %d rounds of %zu clients that connected, sent and left (%zu connected), relay rss "
        "%.1f MiB at rest before, after each round %s MiB (peak %.1f MiB)\n",
        kClosedRounds, closed_clients, closed_connected, rest.now_mib, after_rounds.c_str(),
        after.peak_mib);
    std::printf("relay_rss_at_rest_mib=%.1f relay_rss_after_closed_mib=%.1f\n", rest.now_mib,
                after.now_mib);
  }
  bool holds_served = true;
  if (holds) {
    tarvo::testing::ScratchDir work("relay-bench-holds");
    holds_served = tarvo::bench::run_hold_shapes(work.path);
  }

  std::optional<tarvo::bench::TransferRun> direct, relayed;
  if (transfer_mib > 0) {
    const auto work = transfer_dir(transfer_mib << 20);
    std::filesystem::create_directories(work);
    const auto file = work / "file.bin";
    write_random_file(file, transfer_mib << 20);
    direct = tarvo::bench::timed_transfer(work, file);
    if (direct)
      std::printf("transfer: %zu MiB direct in %.2f s, %.1f MB/s, path %s\n", transfer_mib,
                  direct->seconds, direct->mbps, direct->path.c_str());
    const double cpu2 = relay_cpu_seconds(relay.pid);
    relayed = tarvo::bench::timed_transfer(work, file, relay.url);
    if (relayed)
      std::printf("transfer: %zu MiB relayed in %.2f s, %.1f MB/s, path %s, relay cpu %.1f%%, "
                  "relay rss peak %.1f MiB\n",
                  transfer_mib, relayed->seconds, relayed->mbps, relayed->path.c_str(),
                  (relay_cpu_seconds(relay.pid) - cpu2) / relayed->seconds * 100,
                  relay_memory(relay.pid).peak_mib);
    if (direct && relayed)
      std::printf("relayed / direct = %.2f\n", relayed->mbps / direct->mbps);
    std::filesystem::remove_all(work);
  }
  auto figure = [](const std::optional<tarvo::bench::TransferRun>& r) {
    char text[32] = "nan";
    if (r) std::snprintf(text, sizeof text, "%.1f", r->mbps);
    return std::string(text);
  };
  std::printf("relayed_mbps=%s direct_mbps=%s idle_clients=%zu relay_rss_mib=%.1f\n",
              figure(relayed).c_str(), figure(direct).c_str(), connected, idle_mem.peak_mib);
  const bool transfers_ok = transfer_mib == 0 || (direct && relayed);
  return connected == clients && burst_connected == burst_clients &&
                 closed_connected == closed_clients * kClosedRounds && holds_served && transfers_ok
             ? 0
             : 1;
}
