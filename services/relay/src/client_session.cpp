#include "client_session.hpp"

#include "tarvo/base/async/tuple_token.hpp"
#include "tarvo/net/relay/websocket_glue.hpp"
#include "tarvo/net/relay/wire.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/log.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tarvo::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace wire = net::relay;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;
using base::Task;

namespace {

using base::kTok;

using wire::bytes_of;
using wire::drop;
using wire::kCloseTimeout;

auto session_log() { return base::logger("tarvo_relay::session"); }

template <typename Ws>
Task<void> close_with(Ws& ws, websocket::close_code code, std::string_view reason) {
  websocket::close_reason cr(code, reason.substr(0, 120));
  (void)co_await ws.async_close(cr, kTok);
  drop(ws);
}

// Refuses the key proof: the reason in a refused message, then the close.
template <typename Ws>
Task<void> refuse(Ws& ws, const tcp::endpoint& remote, std::string reason) {
  session_log()->info("refused {}: {}", remote.address().to_string(), reason);
  auto m = wire::encode(wire::Refused{reason});
  (void)co_await ws.async_write(asio::buffer(m), kTok);
  co_await close_with(ws, websocket::close_code::policy_error, reason);
}

// Checks the client's answer to `nonce`; the reason why not, else its id.
Result<net::EndpointId> check_auth(std::span<const std::uint8_t> message, const std::string& url,
                                   const wire::Nonce& nonce) {
  TARVO_TRY(m, wire::decode(message));
  auto* auth = std::get_if<wire::Auth>(&m);
  if (!auth) return Error("expected the key proof");
  if (auth->version != wire::kVersion)
    return Error::msg("protocol version {} is not spoken here (this relay speaks {})",
                      auth->version, wire::kVersion);
  if (!wire::verify_auth(*auth, url, nonce))
    return Error::msg("the signature does not prove the key for this challenge at {}", url);
  return auth->id;
}

// Why a proven connection that gave way to a newcomer is closed; its link reconnects.
constexpr const char* kGaveWay = "the relay is full: this connection gives way to a newer one";

// A read buffer larger than this is not kept for the next message: a client that sent a large
// one and went quiet holds nothing of it.
constexpr std::size_t kKeptReadBuffer = 4096;

// Forwards the client's datagrams to the clients they name.
template <typename Ws>
Task<void> read_loop(Ws& ws, Client& self, RelayState& state, ConnectionCaps::Place& place) {
  auto& registry = state.registry;
  beast::flat_buffer buf;
  for (;;) {
    buf.consume(buf.size());
    if (buf.capacity() > kKeptReadBuffer) {
      buf.shrink_to_fit();
      state.freed = true;
    }
    auto [ec, n] = co_await ws.async_read(buf, kTok);
    if (ec) break;
    // Kicked while its writer waits on a client that takes nothing: the writer would not get to
    // the close.
    const auto now = Client::Clock::now();
    if (self.write_waited(now) > kCloseTimeout && self.kicked().is_cancelled()) break;
    auto m = wire::decode(bytes_of(buf));
    auto* d = m ? std::get_if<wire::Datagrams>(&*m) : nullptr;
    if (!d) {
      // The writer sends the close, as one write at a time may be under way; this side waits
      // for it to end the session.
      self.kick(m ? "expected datagrams" : m.error().message());
      co_await base::sleep(2 * kCloseTimeout);
      break;
    }
    // Records of one message mostly go to one peer: look it up once per run.
    std::shared_ptr<Client> to;
    bool relayed = false;
    for (const auto& r : d->records) {
      if (!to || to->id() != r.peer) to = registry.find(r.peer);
      if (!to)
        self.note_absent(r.peer);
      else  // a full queue drops: only that client waits
        relayed = to->queue().push(self.source(), self.id(), r.data) || relayed;
    }
    if (relayed) place.relayed(now);
  }
  drop(ws);
}

// Sends what waits for the client: absence notices and datagrams; on a kick, the close.
template <typename Ws>
Task<void> write_loop(Ws& ws, Client& self, RelayState& state, ConnectionCaps::Place& place) {
  wire::Bytes message;
  for (;;) {
    if (auto absent = self.take_absent(); !absent.empty()) {
      auto m = wire::encode(wire::Absent{std::move(absent)});
      auto [ec, n] = co_await ws.async_write(asio::buffer(m), kTok);
      if (ec) co_return;
    }
    while (self.queue().take_message(message)) {
      self.writing(true);
      auto [ec, n] = co_await ws.async_write(asio::buffer(message), kTok);
      self.writing(false);
      self.queue().written();
      if (ec) co_return;
      place.relayed(Client::Clock::now());
    }
    // Nothing waits: the last message's buffer goes while the client is idle.
    if (message.capacity() > 0) {
      wire::Bytes().swap(message);
      state.freed = true;
    }
    if (self.kicked().is_cancelled()) {
      co_await close_with(ws, websocket::close_code::going_away, self.kick_reason());
      co_return;
    }
    // A kick wakes this wait too: racing it would throw and catch a cancelled wait per message.
    co_await self.queue().ready().notified();
  }
}

// Closes the connection once `gave_way` is cancelled: a newcomer took its place.
template <typename Ws>
Task<void> close_on(const base::CancellationToken& gave_way, Ws& ws) {
  co_await gave_way.cancelled();
  drop(ws);
}

// The websocket upgrade (after TLS), the challenge and the client's answer: the proven id, or
// none when the client failed or was refused.
template <typename Ws>
Task<std::optional<net::EndpointId>> accept_and_prove(Ws& ws, const tcp::endpoint& remote,
                                                      const std::string& url) {
  if constexpr (std::is_same_v<typename Ws::next_layer_type, TlsStream>) {
    auto [ec] = co_await ws.next_layer().async_handshake(asio::ssl::stream_base::server, kTok);
    if (ec) co_return std::nullopt;
  }
  ws.read_message_max(wire::kMaxMessage);
  wire::send_whole_messages(ws, wire::kMaxMessage);
  ws.set_option(websocket::stream_base::decorator(
      [](websocket::response_type& res) { res.set(beast::http::field::server, "tarvo-relay"); }));
  auto [aec] = co_await ws.async_accept(kTok);
  if (aec) co_return std::nullopt;
  ws.binary(true);

  // A fresh challenge, so that no earlier answer counts.
  const auto nonce = wire::random_nonce();
  auto challenge = wire::encode(wire::Challenge{wire::kVersion, nonce});
  auto [cec, cn] = co_await ws.async_write(asio::buffer(challenge), kTok);
  if (cec) co_return std::nullopt;
  beast::flat_buffer buf;
  auto [rec, rn] = co_await ws.async_read(buf, kTok);
  if (rec) co_return std::nullopt;
  auto id = check_auth(bytes_of(buf), url, nonce);
  if (!id) {
    co_await refuse(ws, remote, id.error().message());
    co_return std::nullopt;
  }
  co_return *id;
}

}  // namespace

template <typename Stream>
Task<void> serve_client(Stream stream, tcp::endpoint remote, RelayState& state,
                        const SessionSettings& settings, ConnectionCaps::Place place,
                        base::CancellationToken gave_way) {
  auto& registry = state.registry;
  using namespace asio::experimental::awaitable_operators;
  // Everything up to the proven key shares one deadline.
  beast::get_lowest_layer(stream).expires_after(settings.auth_timeout);
  websocket::stream<Stream> ws(std::move(stream));
  auto proof =
      co_await base::race(accept_and_prove(ws, remote, settings.url), close_on(gave_way, ws));
  if (proof.index() == 1 || !std::get<0>(proof)) co_return;
  const auto id = *std::get<0>(proof);

  // Known from here on; an older connection with this id goes.
  auto self = std::make_shared<Client>(id.bytes(), source_of(remote.address()),
                                       settings.queue_bytes, state.budget);
  const bool placed = place.proven(
      [weak = std::weak_ptr<Client>(self)] {
        auto c = weak.lock();
        if (!c) return;
        c->kick(kGaveWay);
        // A client that takes nothing would never get the goodbye.
        if (c->write_waited(Client::Clock::now()) > kCloseTimeout) c->close_now();
      },
      Client::Clock::now());
  if (!placed) co_return;
  auto strand = co_await asio::this_coro::executor;
  self->set_closer(strand, [&ws] { drop(ws); });
  registry.add(self);
  auto welcome = wire::encode(wire::Welcome{remote});
  auto [wec, wn] = co_await ws.async_write(asio::buffer(welcome), kTok);
  if (!wec) {
    beast::get_lowest_layer(ws).expires_never();
    ws.set_option(wire::session_timeouts());
    session_log()->debug("client {} connected from {}", id, remote.address().to_string());
    co_await (read_loop(ws, *self, state, place) || write_loop(ws, *self, state, place));
  }
  self->set_closer({}, nullptr);
  registry.remove(*self);
  self->queue().clear(true);
  drop(ws);
  state.freed = true;
}

template Task<void> serve_client<PlainStream>(PlainStream, tcp::endpoint, RelayState&,
                                              const SessionSettings&, ConnectionCaps::Place,
                                              base::CancellationToken);
template Task<void> serve_client<TlsStream>(TlsStream, tcp::endpoint, RelayState&,
                                            const SessionSettings&, ConnectionCaps::Place,
                                            base::CancellationToken);

}  // namespace tarvo::relay
