#include "tarvo/relay/relay_server.hpp"

#include "client_session.hpp"
#include "queue_shares.hpp"
#include "tarvo/base/async/tuple_token.hpp"
#include "tarvo/net/relay/relay_url.hpp"
#include "tarvo/net/relay/websocket_glue.hpp"

#include "tarvo/base/allocator.hpp"
#include "tarvo/base/async/accept_backoff.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/async/wake_signal.hpp"
#include "tarvo/base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/ssl/context.hpp>

#include <thread>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace tarvo::relay {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;
using base::Task;

namespace {

using base::kTok;

auto server_log() { return base::logger("tarvo_relay::server"); }

// Bytes the kernel keeps unsent for one client.
constexpr int kUnsentBytes = 256 * 1024;

Result<tcp::endpoint> parse_listen(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return Error::msg("invalid listen address `{}`", text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error::msg("invalid listen address `{}`: {}", text, ec.message());
  const std::string port = text.substr(colon + 1);
  unsigned n = 0;
  for (char c : port)
    if (c < '0' || c > '9' || (n = n * 10 + static_cast<unsigned>(c - '0')) > 65535)
      return Error::msg("invalid port in listen address `{}`", text);
  if (port.empty()) return Error::msg("invalid port in listen address `{}`", text);
  return tcp::endpoint(addr, static_cast<std::uint16_t>(n));
}

Result<std::unique_ptr<ssl::context>> make_tls(const RelayServerOptions& o) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_server);
  boost::system::error_code ec;
  tls->set_options(ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3,
                   ec);
  if (!ec) tls->use_certificate_chain_file(o.tls_cert, ec);
  if (ec) return Error::msg("loading the TLS certificate {}: {}", o.tls_cert, ec.message());
  tls->use_private_key_file(o.tls_key, ssl::context::pem, ec);
  if (ec) return Error::msg("loading the TLS key {}: {}", o.tls_key, ec.message());
  // An idle client's TLS buffers go until it sends or receives again.
  SSL_CTX_set_mode(tls->native_handle(), SSL_MODE_RELEASE_BUFFERS);
  return tls;
}

// A client that reads nothing would otherwise have the kernel hold up to its largest send buffer
// for it (4 MiB by default), beside the queue the relay counts: what is not yet sent stops here,
// while what is in flight still grows with the connection's window.
void hold_unsent_bytes(tcp::socket& sock) {
#ifdef TCP_NOTSENT_LOWAT
  const int bytes = kUnsentBytes;
  (void)::setsockopt(sock.native_handle(), IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof bytes);
#else
  (void)sock;
#endif
}

}  // namespace

// How often the server looks whether sessions freed memory to hand back to the system.
constexpr auto kReturnMemoryInterval = std::chrono::seconds(5);
// How often it looks whether the queues' budget runs full and has to be shared out, besides when
// it does; a budget that stays full is shared out again after the pause.
constexpr auto kShareQueuesInterval = std::chrono::milliseconds(100);
constexpr auto kShareQueuesPause = std::chrono::milliseconds(10);

struct RelayServer::Impl {
  RelayServerOptions options;
  SessionSettings settings;
  RelayState state;
  ConnectionCaps caps;
  std::unique_ptr<ssl::context> tls;
  std::uint16_t port = 0;
  // After what the sessions use, so that their frames go first.
  asio::io_context io;
  tcp::acceptor acceptor{io};
  base::TaskSet<void> sessions{io.get_executor()};
  base::TaskSet<void> loops{io.get_executor()};
  base::WakeSignal session_started;
  // Ends the loops, which end by themselves and so never lose an accepted socket to an abort.
  base::CancellationToken stopping;
  std::vector<std::thread> threads;
  bool stopped = false;

  explicit Impl(RelayServerOptions o)
      : options(std::move(o)),
        state(options.total_queue_bytes),
        caps(options.connections),
        io(static_cast<int>(options.threads)) {}

  // Accepts until the server stops; the acceptor is used and closed on this loop's strand only.
  Task<void> accept_loop() {
    bool backing_off = false;
    for (;;) {
      auto r = co_await base::race(acceptor.async_accept(kTok), stopping.cancelled());
      if (r.index() == 1) break;
      auto [ec, sock] = std::get<0>(std::move(r));
      if (ec) {
        if (base::out_of_descriptors(ec)) {
          if (!std::exchange(backing_off, true)) server_log()->warn("accepting connections: {}", ec.message());
          auto waited = co_await base::race(base::sleep(base::kAcceptBackoff), stopping.cancelled());
          if (waited.index() == 1) break;
        }
        continue;
      }
      backing_off = false;
      boost::system::error_code rec;
      auto remote = sock.remote_endpoint(rec);
      if (rec) continue;
      base::CancellationToken gave_way;
      auto place = caps.admit(
          remote.address(), [gave_way] { gave_way.cancel(); }, ConnectionCaps::Clock::now());
      if (!place) {
        // Closed at once: the client backs off and tries again.
        server_log()->debug("too many connections; closing one from {}", remote.address().to_string());
        sock.close(rec);
        continue;
      }
      sock.set_option(tcp::no_delay(true), rec);
      hold_unsent_bytes(sock);
      if (tls)
        sessions.spawn(serve_client(TlsStream(std::move(sock), *tls), remote, state, settings,
                                    std::move(*place), gave_way));
      else
        sessions.spawn(serve_client(PlainStream(std::move(sock)), remote, state, settings,
                                    std::move(*place), gave_way));
      session_started.notify();
    }
    boost::system::error_code ignored;
    acceptor.close(ignored);
  }

  // What sessions freed after a burst stays resident between the blocks still in use unless it is
  // handed back.
  Task<void> return_memory_loop() {
    for (;;) {
      auto r = co_await base::race(base::sleep(kReturnMemoryInterval), stopping.cancelled());
      if (r.index() == 1) co_return;
      if (state.freed.exchange(false)) base::return_free_memory();
    }
  }

  Task<void> share_queues_loop() {
    QueueShares shares;
    for (;;) {
      auto r = co_await base::race(
          base::race(base::sleep(kShareQueuesInterval), state.budget.ran_full().notified()),
          stopping.cancelled());
      if (r.index() == 2) co_return;
      state.budget.noticed();
      shares.share_out(state, Client::Clock::now());
      auto paused = co_await base::race(base::sleep(kShareQueuesPause), stopping.cancelled());
      if (paused.index() == 1) co_return;
    }
  }

  // Takes the ends of finished sessions, so that the set does not keep them.
  Task<void> reap_loop() {
    for (;;) {
      auto r = co_await base::race(sessions.join_next(), stopping.cancelled());
      if (r.index() == 1) co_return;
      if (std::get<0>(r)) continue;
      auto woken = co_await base::race(session_started.notified(), stopping.cancelled());
      if (woken.index() == 1) co_return;
    }
  }

  // Stops accepting, tells every session to close and waits for them; a session that has not
  // ended by itself within the close time (one still proving its key) is aborted and awaited.
  Task<void> shutdown() {
    stopping.cancel();
    co_await loops.join_all();
    state.registry.close("relay shutting down");
    auto ended = co_await base::race(sessions.join_all(), base::sleep(2 * net::relay::kCloseTimeout));
    (void)ended;
    co_await sessions.shutdown();
  }
};

RelayServer::RelayServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<RelayServer>> RelayServer::start(RelayServerOptions options) {
  if (options.tls_cert.empty() != options.tls_key.empty())
    return Error("--tls-cert and --tls-key go together");
  TARVO_TRY(endpoint, parse_listen(options.listen));
  auto impl = std::make_unique<Impl>(std::move(options));
  if (!impl->options.tls_cert.empty()) {
    TARVO_TRY(tls, make_tls(impl->options));
    impl->tls = std::move(tls);
  }
  boost::system::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::msg("listening on {}: {}", impl->options.listen, ec.message());
  impl->port = impl->acceptor.local_endpoint().port();

  std::string url = impl->options.url;
  if (url.empty()) {
    const auto addr = endpoint.address();
    url = fmt::format("{}://{}:{}/", impl->tls ? "wss" : "ws",
                      addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string(), impl->port);
  }
  // Only a URL a link can dial can be signed for.
  if (auto target = net::relay::parse_relay_url(url); !target)
    return context(Result<std::unique_ptr<RelayServer>>(target.error()), "relay URL");
  impl->settings = SessionSettings{url, impl->options.client_queue_bytes, impl->options.auth_timeout};

  impl->loops.spawn(impl->accept_loop());
  impl->loops.spawn(impl->reap_loop());
  impl->loops.spawn(impl->return_memory_loop());
  impl->loops.spawn(impl->share_queues_loop());
  for (unsigned i = 0; i < std::max(1u, impl->options.threads); ++i)
    impl->threads.emplace_back([io = &impl->io] { io->run(); });
  server_log()->info("relay listening on {}, clients sign for {}", impl->options.listen, url);
  return std::unique_ptr<RelayServer>(new RelayServer(std::move(impl)));
}

RelayServer::~RelayServer() { stop(); }

std::uint16_t RelayServer::port() const { return impl_->port; }
const std::string& RelayServer::url() const { return impl_->settings.url; }
std::size_t RelayServer::clients() const { return impl_->state.registry.size(); }
std::size_t RelayServer::queued_bytes() const { return impl_->state.budget.used(); }

void RelayServer::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  auto done = asio::co_spawn(base::new_strand(impl_->io.get_executor()), impl_->shutdown(),
                             asio::use_future);
  done.get();
  // Every task has ended: the threads only finish the handlers under way.
  impl_->io.stop();
  for (auto& t : impl_->threads)
    if (t.joinable()) t.join();
}

}  // namespace tarvo::relay
