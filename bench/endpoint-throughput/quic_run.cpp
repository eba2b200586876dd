// The QUIC halves: the receiver reads every stream to its end and answers one byte; the sender
// writes its share on each stream and waits for those answers.

#include "bench.hpp"

#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/net/endpoint.hpp"

#include <chrono>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {
namespace {

using tarvo::base::Result;
using tarvo::base::Task;
namespace net = tarvo::net;

// The node's transport limits: 256 streams, 32 MiB per stream, 128 MiB per connection.
net::TransportConfig node_transport() {
  // Both the receiver's and the sender's endpoints are built from this, so the two sides run with
  // the same limits. The connection window of 128 MiB equals four stream windows of 32 MiB, which
  // matches the four-stream run.
  net::TransportConfig t;
  t.max_concurrent_bidi_streams = 256;
  t.stream_receive_window = 32u << 20;
  t.receive_window = 128u << 20;
  t.send_window = 128u << 20;
  t.max_idle_timeout = *net::IdleTimeout::from(std::chrono::seconds(45));
  return t;
}

// Reads the receive half until read_some yields an error or zero bytes, which is taken as the
// stream's end, and discards the data. Only then does it send the one-byte ack and finish the send
// half. Because of that order, the sender's wait for the ack covers delivery to the receiver and
// not just buffering on the sending side.
Task<void> drain(net::BiStream s) {
  // One buffer of kChunk bytes, reused for every read on this stream.
  std::vector<std::uint8_t> buf(kChunk);
  for (;;) {
    auto n = co_await s.second.read_some(buf);
    if (!n || *n == 0) break;
  }
  const std::array<std::uint8_t, 1> ack = {1};
  (void)co_await s.first.write_all(ack);
  (void)co_await s.first.finish();
}

// Accepts `runs` connections one after another; main passes 2, one for the single-stream run and
// one for the four-stream run. It moves to the next connection only when accept_bi stops yielding
// streams, as after send_quic closes its connection. Any accept or handshake failure ends serving
// early, and run_receiver then goes on to the TLS half.
Task<void> serve(net::Endpoint ep, int runs) {
  auto ex = co_await boost::asio::this_coro::executor;
  for (int i = 0; i < runs; ++i) {
    auto in = co_await ep.accept();
    if (!in) co_return;
    auto c = co_await in->complete();
    if (!c) co_return;
    for (;;) {
      auto s = co_await c->accept_bi();
      if (!s) break;
      // Detached, so the streams of one connection drain concurrently while the loop keeps
      // accepting more.
      tarvo::base::spawn(ex, drain(std::move(*s)));
    }
  }
}

// Writes `bytes` from the shared payload, repeating it chunk by chunk. For example, 2.5 payload
// lengths are sent as two whole chunks and then half of one. finish makes drain's read return
// zero, and drain then answers with the ack awaited here. The first failing step ends the task
// with an error result, which send_quic rethrows.
Task<Result<void>> send_one(net::Connection c, std::size_t bytes) {
  TARVO_CO_TRY(s, co_await c.open_bi());
  const auto& data = payload();
  std::size_t sent = 0;
  while (sent < bytes) {
    const std::size_t n = std::min(data.size(), bytes - sent);
    TARVO_CO_CHECK(co_await s.first.write_all(std::span(data).first(n)));
    sent += n;
  }
  TARVO_CO_CHECK(co_await s.first.finish());
  std::array<std::uint8_t, 1> ack{};
  TARVO_CO_CHECK(co_await s.second.read_exact(ack));
  co_return tarvo::base::Ok{};
}

}  // namespace

// Built once on first use as a function-local static and shared by the QUIC and TLS senders, so
// both send identical bytes. Each byte is the top 8 bits of a 32-bit linear congruential state
// with a fixed seed, wrapping modulo 2^32. The content is therefore the same on every run and not
// a constant fill.
const std::vector<std::uint8_t>& payload() {
  static const std::vector<std::uint8_t> p = [] {
    std::vector<std::uint8_t> v(kChunk);
    std::uint32_t x = 12345;
    for (auto& b : v) b = static_cast<std::uint8_t>((x = x * 1664525u + 1013904223u) >> 24);
    return v;
  }();
  return p;
}

// Runs in the forked child. Binds the QUIC endpoint and a TCP listener; the zeroed sockaddr asks
// for an ephemeral loopback port, which getsockname reads back. Both ports go to report_fd in one
// Listening struct, and the parent blocks on that read. Only then do the QUIC runs and the single
// TLS connection follow.
int run_receiver(int report_fd, const net::SecretKey& key, int quic_runs) {
  tarvo::base::Runtime rt;
  auto ep = net::Endpoint::bind(rt.executor(),
                                net::EndpointOptions{key, {kAlpn}, node_transport(), {}});
  if (!ep) throw std::runtime_error(ep.error().chain());
  const int lfd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // A backlog of 1 is enough for the single TLS connection.
  if (bind(lfd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(lfd, 1) != 0 ||
      getsockname(lfd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("TCP listen failed");
  const Listening l{ep->bound_addrs().front().port(), ntohs(a.sin_port)};
  if (write(report_fd, &l, sizeof l) != sizeof l) throw std::runtime_error("report failed");
  close(report_fd);
  // The TCP listener already exists, so the sender's connect after the QUIC runs is queued by the
  // kernel until serve_tls_tcp accepts it.
  rt.block_on(serve(*ep, quic_runs));
  rt.block_on(ep->close());
  serve_tls_tcp(lfd, key);
  close(lfd);
  return 0;
}

// Dials with a fresh key of its own and splits `bytes` evenly over the streams; main trims bytes
// to a multiple of 4, so 2 GiB over 4 streams is 512 MiB each. Returns MB/s (10^6 bytes) from
// after the handshake to the last ack.
double send_quic(const net::SecretKey& receiver, std::uint16_t port, std::size_t bytes,
                 int streams) {
  tarvo::base::Runtime rt;
  auto ep = net::Endpoint::bind(rt.executor(), net::EndpointOptions{net::SecretKey::generate(),
                                                                    {kAlpn}, node_transport(), {}});
  if (!ep) throw std::runtime_error(ep.error().chain());
  const net::PeerAddr to{receiver.public_key(),
                         {net::IpAddr(boost::asio::ip::address_v4::loopback(), port)}};
  const double mbps = rt.block_on([&]() -> Task<double> {
    auto c = co_await ep->dial(to, kAlpn);
    if (!c) throw std::runtime_error(c.error().chain());
    const auto start = std::chrono::steady_clock::now();
    tarvo::base::TaskSet<Result<void>> set(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < streams; ++i) set.spawn(send_one(*c, bytes / static_cast<std::size_t>(streams)));
    while (auto r = co_await set.join_next())
      if (!*r) throw std::runtime_error(r->error().chain());
    const double secs =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The close and the 50 ms pause come after secs is taken, so they are not timed. The pause
    // gives the close time to end the receiver's accept_bi loop before the endpoint closes.
    c->close(0, "done");
    co_await tarvo::base::sleep(std::chrono::milliseconds(50));
    co_return static_cast<double>(bytes) / 1e6 / secs;
  }());
  rt.block_on(ep->close());
  return mbps;
}

}  // namespace bench
