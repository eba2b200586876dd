#include "tarvo/core/directory/presence_socket.hpp"

#include "tarvo/base/async/tuple_token.hpp"
#include "tarvo/base/dial.hpp"
#include "tarvo/core/http/http_request.hpp"
#include "tarvo/core/http/url.hpp"

#include "tarvo/base/async/ending_with.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tarvo::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;
using base::Task;
using namespace asio::experimental::awaitable_operators;

namespace {

using base::kTok;
constexpr std::string_view kPing = R"({"type":"ping"})";

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

auto presence_log() { return base::logger("tarvo_core::directory"); }

enum class SessionEnd { stopped, channel_gone, disconnected };

// What the reader shares with its connection loop.
struct ReaderState {
  base::CancellationToken done;  // the reader has ended
  bool channel_gone = false;
  bool forwarding = false;  // waiting for room in the channel
};

template <typename Ws>
void drop(Ws& ws) {
  beast::error_code ignored;
  beast::get_lowest_layer(ws).socket().close(ignored);
}

template <typename Ws>
Task<void> read_messages(std::shared_ptr<Ws> ws, base::Sender<DirectoryEvent> sender,
                         std::shared_ptr<ReaderState> st) {
  beast::flat_buffer buffer;
  for (;;) {
    auto [ec, n] = co_await ws->async_read(buffer, kTok);
    if (ec) break;  // a close message, the end of the stream or a read error
    if (ws->got_text()) {
      auto event = parse_directory_event(beast::buffers_to_string(buffer.data()));
      if (event) {
        st->forwarding = true;
        const bool sent = co_await sender.send(std::move(*event));
        st->forwarding = false;
        if (!sent) {
          st->channel_gone = true;
          break;
        }
      }
    }
    buffer.consume(buffer.size());
  }
  st->done.cancel();
}

// Pings until stopped (the close frame sent), the reader ends or a ping cannot be written.
template <typename Ws>
Task<SessionEnd> run_pings(std::shared_ptr<Ws> ws, const base::CancellationToken& stop,
                           std::shared_ptr<ReaderState> st, base::Interval& ping) {
  for (;;) {
    auto r = co_await (stop.cancelled() || st->done.cancelled() || ping.tick());
    if (r.index() == 0) {
      // The close frame goes out; a service that never answers it is not waited for long.
      websocket::stream_base::timeout t = websocket::stream_base::timeout::suggested(beast::role_type::client);
      t.handshake_timeout = std::chrono::seconds(5);
      ws->set_option(t);
      co_await ws->async_close(websocket::close_code::normal, kTok);
      co_return SessionEnd::stopped;
    }
    if (r.index() == 1) co_return SessionEnd::disconnected;
    if (st->forwarding) continue;  // a full channel holds back the pings too
    ws->text(true);
    auto [ec, n] = co_await ws->async_write(asio::buffer(kPing.data(), kPing.size()), kTok);
    if (ec) co_return SessionEnd::disconnected;
  }
}

// The pings with the socket dropped however they end, a stop of the task included, so that the
// reader's read ends too.
template <typename Ws>
Task<SessionEnd> pings_then_drop(std::shared_ptr<Ws> ws, const base::CancellationToken& stop,
                                 std::shared_ptr<ReaderState> st, base::Interval& ping) {
  struct Dropping {
    Ws& ws;
    ~Dropping() { drop(ws); }
  } dropping{*ws};
  auto pinging = run_pings(ws, stop, std::move(st), ping);
  co_return co_await std::move(pinging);
}

// The connection loop, from Connected to its end.
template <typename Ws>
Task<SessionEnd> run_connection(std::shared_ptr<Ws> ws, base::Sender<DirectoryEvent>& sender,
                                const base::CancellationToken& stop) {
  (void)co_await sender.send(directory_event::Connected{});
  auto ex = co_await asio::this_coro::executor;
  auto st = std::make_shared<ReaderState>();
  // The reader's strand runs on this task's, so reads and writes of the socket never run at once.
  base::TaskSet<void> reader(ex, "the presence socket");
  reader.spawn(read_messages(ws, sender, st));
  base::Interval ping(ex, kPresencePingInterval);
  // Whatever ends the connection, the socket is closed and the reader has ended before the next
  // attempt or the task's end.
  auto pinging = pings_then_drop(ws, stop, st, ping);
  auto ending = base::ending_with(std::move(pinging), reader);
  auto end = co_await std::move(ending);
  if (end == SessionEnd::stopped) co_return end;
  if (st->channel_gone) co_return SessionEnd::channel_gone;
  (void)co_await sender.send(directory_event::Disconnected{});
  co_return SessionEnd::disconnected;
}

void add_bearer(auto& ws, const std::string& token) {
  ws.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
    req.set(beast::http::field::authorization, "Bearer " + token);
  }));
}

Task<Result<std::shared_ptr<PlainWs>>> connect_plain(const Url& url, std::string token,
                                                     base::Clock::time_point deadline) {
  auto ws = std::make_shared<PlainWs>(co_await asio::this_coro::executor);
  auto opened = co_await base::dial_plain(beast::get_lowest_layer(*ws), url, deadline);
  if (!opened) co_return std::move(opened).error();
  add_bearer(*ws, token);
  auto [hec] = co_await ws->async_handshake(base::host_header(url), url.target(), kTok);
  if (hec) co_return Error::msg("websocket handshake: {}", hec.message());
  beast::get_lowest_layer(*ws).expires_never();
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  co_return ws;
}

Task<Result<std::shared_ptr<TlsWs>>> connect_tls(ssl::context& tls, const Url& url,
                                                 std::string token,
                                                 base::Clock::time_point deadline) {
  auto ws = std::make_shared<TlsWs>(co_await asio::this_coro::executor, tls);
  auto opened = co_await base::dial_tls(ws->next_layer(), url, deadline);
  if (!opened) co_return std::move(opened).error();
  auto& lowest = beast::get_lowest_layer(*ws);
  add_bearer(*ws, token);
  auto [hec] = co_await ws->async_handshake(base::host_header(url), url.target(), kTok);
  if (hec) co_return Error::msg("websocket handshake: {}", hec.message());
  lowest.expires_never();
  ws->set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  co_return ws;
}

// One connection attempt and, when it connects, the connection's whole life. nullopt: the
// attempt failed (logged).
template <typename Ws, typename Connect>
Task<std::optional<SessionEnd>> attempt(Connect connect, base::Sender<DirectoryEvent>& sender,
                                        const base::CancellationToken& stop,
                                        std::uint64_t& backoff) {
  // A hanging connect is bounded by its deadline and by the stop signal.
  auto r = co_await (std::move(connect) || stop.cancelled());
  if (r.index() == 1) co_return SessionEnd::stopped;
  auto ws = std::get<0>(std::move(r));
  if (!ws) {
    presence_log()->debug("presence socket: {:#}", ws.error());
    co_return std::nullopt;
  }
  backoff = 1;
  co_return co_await run_connection(std::move(*ws), sender, stop);
}

}  // namespace

std::string presence_socket_url(std::string_view base) {
  std::string url(base);
  if (auto pos = url.find("http"); pos != std::string::npos) url.replace(pos, 4, "ws");
  return url + "/api/ws";
}

void spawn_presence_socket(base::TaskSet<void>& owner, std::shared_ptr<DirectoryClient> client,
                           base::Sender<DirectoryEvent> sender, base::CancellationToken stop) {
  owner.spawn(presence_socket_task(std::move(client), std::move(sender), std::move(stop)));
}

Task<void> presence_socket_task(std::shared_ptr<DirectoryClient> client,
                                base::Sender<DirectoryEvent> sender, base::CancellationToken stop,
                                PresenceSleep sleep) {
  std::uint64_t backoff = 1;
  for (;;) {
    if (stop.is_cancelled()) co_return;
    auto token = client->client_token();
    if (!token) {
      auto polled = co_await (sleep(kPresenceTokenPoll) || stop.cancelled());
      if (polled.index() == 1) co_return;
      continue;
    }

    std::optional<SessionEnd> end;
    auto url = parse_url(presence_socket_url(client->base()));
    const auto deadline = base::Clock::now() + kPresenceConnectTimeout;
    if (!url) {
      presence_log()->debug("presence socket: {:#}", url.error());
    } else if (!is_header_value(*token)) {
      presence_log()->debug("presence socket: the session token is not a valid header value");
    } else if (url->scheme == "ws") {
      end = co_await attempt<PlainWs>(connect_plain(*url, *token, deadline), sender, stop, backoff);
    } else if (url->scheme == "wss") {
      end = co_await attempt<TlsWs>(connect_tls(client->tls_context(), *url, *token, deadline),
                                    sender, stop, backoff);
    } else {
      presence_log()->debug("presence socket: unsupported URL scheme `{}`", url->scheme);
    }
    if (end == SessionEnd::stopped || end == SessionEnd::channel_gone) co_return;

    // Wait before the next attempt, unless stopped.
    auto r = co_await (sleep(std::chrono::seconds(backoff)) || stop.cancelled());
    if (r.index() == 1) co_return;
    backoff = std::min(backoff * 2, kPresenceMaxBackoffSecs);
  }
}

}  // namespace tarvo::core
