#include "relay/relay_session.hpp"

#include "tarvo/base/async/tuple_token.hpp"
#include "tarvo/net/relay/relay_link.hpp"
#include "tarvo/net/relay/relay_url.hpp"
#include "tarvo/net/relay/websocket_glue.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/time.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

namespace tarvo::net::relay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;
using base::Task;

namespace {

using base::kTok;

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

Error io_error(std::string_view step, const beast::error_code& ec) {
  if (ec == beast::error::timeout) return Error::msg("{}: timed out", step);
  return Error::msg("{}: {}", step, ec.message());
}

Result<std::unique_ptr<ssl::context>> make_tls(const std::string& ca_file) {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  if (ca_file.empty())
    tls->set_default_verify_paths(ec);
  else
    tls->load_verify_file(ca_file, ec);
  if (ec) return Error::msg("loading the CA store: {}", ec.message());
  tls->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error::msg("setting up TLS: {}", ec.message());
  return tls;
}

Task<Result<std::vector<tcp::endpoint>>> resolve(const RelayTarget& t,
                                                 std::chrono::milliseconds timeout) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  auto r = co_await base::race(resolver.async_resolve(t.host, std::to_string(t.port), kTok),
                               base::sleep(timeout));
  if (r.index() == 1) co_return Error::msg("resolving {}: timed out", t.host);
  auto [ec, results] = std::get<0>(std::move(r));
  if (ec) co_return io_error(fmt::format("resolving {}", t.host), ec);
  std::vector<tcp::endpoint> out;
  for (const auto& e : results)
    if (t.tls || e.endpoint().address().is_loopback()) out.push_back(e.endpoint());
  if (out.empty()) co_return Error::msg("resolving {}: no usable address", t.host);
  co_return out;
}

// Reads the next whole message within the stream's current time limit.
template <typename Ws>
Task<Result<Message>> read_message(Ws& ws, beast::flat_buffer& buf, std::string_view step) {
  buf.consume(buf.size());
  auto [ec, n] = co_await ws.async_read(buf, kTok);
  if (ec) co_return io_error(step, ec);
  co_return decode(bytes_of(buf));
}

// The challenge, the key proof and the relay's answer.
template <typename Ws>
Task<Result<Welcome>> prove_key(Ws& ws, const std::string& url, const SecretKey& key) {
  beast::flat_buffer buf;
  TARVO_CO_TRY(first, co_await read_message(ws, buf, "waiting for the relay's challenge"));
  auto* challenge = std::get_if<Challenge>(&first);
  if (!challenge) co_return Error("the relay did not open with a challenge");
  if (challenge->version != kVersion)
    co_return Error::msg("the relay speaks protocol version {}; this link speaks {}",
                         challenge->version, kVersion);
  auto auth = encode(Auth{kVersion, key.public_key(), sign_auth(key, url, challenge->nonce)});
  auto [wec, wn] = co_await ws.async_write(asio::buffer(auth), kTok);
  if (wec) co_return io_error("sending the key proof", wec);
  TARVO_CO_TRY(answer, co_await read_message(ws, buf, "waiting for the relay's answer"));
  if (auto* refused = std::get_if<Refused>(&answer))
    co_return Error::msg("the relay refused the key: {}", refused->reason);
  auto* welcome = std::get_if<Welcome>(&answer);
  if (!welcome) co_return Error("the relay answered the key proof with something else");
  co_return *welcome;
}

}  // namespace

LinkSession::LinkSession(Params p) : p_(std::move(p)) {}
LinkSession::~LinkSession() = default;

Task<Error> LinkSession::run(OnWelcome on_welcome) {
  auto target = parse_relay_url(p_.url);
  if (!target) co_return target.error();
  if (target->tls && !tls_) {
    auto tls = make_tls(p_.ca_file);
    if (!tls) co_return tls.error();
    tls_ = std::move(*tls);
  }

  // Find the relay's addresses.
  auto endpoints = co_await resolve(*target, p_.connect_timeout);
  if (!endpoints) co_return endpoints.error();

  // One co_await per statement: GCC 12 miscompiles awaits inside conditions.
  Error end("");
  if (target->tls)
    end = co_await connect_and_serve<TlsWs>(*target, std::move(*endpoints), on_welcome);
  else
    end = co_await connect_and_serve<PlainWs>(*target, std::move(*endpoints), on_welcome);
  co_return end;
}

template <typename Ws>
Task<Error> LinkSession::connect_and_serve(const RelayTarget& target,
                                           std::vector<tcp::endpoint> at,
                                           const OnWelcome& on_welcome) {
  // A stop ends the attempt at once.
  auto ws = co_await base::race(connect<Ws>(target, std::move(at)), p_.stop->cancelled());
  if (ws.index() == 1) co_return Error("relay link closed");
  if (!std::get<0>(ws)) co_return std::get<0>(std::move(ws)).error();
  auto end = co_await serve(**std::get<0>(ws), on_welcome);
  co_return end;
}

template <typename Ws>
Task<Result<std::unique_ptr<Ws>>> LinkSession::connect(const RelayTarget& target,
                                                       std::vector<tcp::endpoint> at) {
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Ws> ws;
  if constexpr (std::is_same_v<Ws, TlsWs>)
    ws = std::make_unique<Ws>(ex, *tls_);
  else
    ws = std::make_unique<Ws>(ex);
  auto& tcp_layer = beast::get_lowest_layer(*ws);
  // The whole attempt, the key proof included, has one deadline.
  tcp_layer.expires_after(p_.connect_timeout);
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    boost::system::error_code not_ip;
    (void)asio::ip::make_address(target.host, not_ip);
    // A name goes out as the server name; an address literal may not.
    if (not_ip && !SSL_set_tlsext_host_name(ws->next_layer().native_handle(), target.host.c_str()))
      co_return Error::msg("setting TLS server name {}", target.host);
    ws->next_layer().set_verify_callback(ssl::host_name_verification(target.host));
  }
  auto [cec, ep] = co_await tcp_layer.async_connect(at, kTok);
  if (cec) co_return io_error(fmt::format("connecting to {}", target.host_header), cec);
  // Datagrams go out as they come; waiting to fill segments would only add delay.
  boost::system::error_code ignored;
  tcp_layer.socket().set_option(tcp::no_delay(true), ignored);
  if constexpr (std::is_same_v<Ws, TlsWs>) {
    auto [tec] = co_await ws->next_layer().async_handshake(ssl::stream_base::client, kTok);
    if (tec) co_return io_error("TLS handshake", tec);
  }
  auto [hec] = co_await ws->async_handshake(target.host_header, target.target, kTok);
  if (hec) co_return io_error("websocket handshake", hec);
  co_return ws;
}

template <typename Ws>
Task<Error> LinkSession::serve(Ws& ws, const OnWelcome& on_welcome) {
  using namespace asio::experimental::awaitable_operators;
  ws.binary(true);
  ws.read_message_max(kMaxMessage);
  send_whole_messages(ws, kMaxMessage);
  // The key proof is still bounded by the connect deadline.
  auto proof = co_await base::race(prove_key(ws, p_.url, p_.key), p_.stop->cancelled());
  if (proof.index() == 1) {
    drop(ws);
    co_return Error("relay link closed");
  }
  auto welcome = std::get<0>(std::move(proof));
  if (!welcome) {
    drop(ws);
    co_return welcome.error();
  }
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(session_timeouts());
  on_welcome(welcome->observed);
  auto end = co_await (read_loop(ws) || write_loop(ws));
  drop(ws);
  co_return std::visit([](auto& e) { return std::move(e); }, end);
}

template <typename Ws>
Task<Error> LinkSession::read_loop(Ws& ws) {
  beast::flat_buffer buf;
  for (;;) {
    auto m = co_await read_message(ws, buf, "reading from the relay");
    if (!m) {
      if (ws.reason().code != websocket::close_code::none)
        m = Error::msg("the relay closed the connection: {}", std::string(ws.reason().reason.data(), ws.reason().reason.size()));
      // Ends a write the relay no longer takes, too.
      drop(ws);
      co_return std::move(m).error();
    }
    if (auto* d = std::get_if<Datagrams>(&*m)) {
      for (const auto& r : d->records) {
        auto from = source_id(r.peer);
        if (from) (void)p_.inbound->try_send(RelayDatagram{*from, {r.data.begin(), r.data.end()}});
      }
    } else if (auto* a = std::get_if<Absent>(&*m)) {
      for (const auto& raw : a->ids)
        if (auto id = source_id(raw)) (void)p_.inbound->try_send(RelayPeerAbsent{*id});
    } else if (auto* refused = std::get_if<Refused>(&*m)) {
      drop(ws);
      co_return Error::msg("the relay ended the connection: {}", refused->reason);
    } else {
      drop(ws);
      co_return Error("unexpected message from the relay");
    }
  }
}

template <typename Ws>
Task<Error> LinkSession::write_loop(Ws& ws) {
  Bytes message;
  for (;;) {
    while (p_.outbound->take_message(message)) {
      auto [ec, n] = co_await ws.async_write(asio::buffer(message), kTok);
      if (ec) co_return io_error("writing to the relay", ec);
    }
    if (p_.stop->is_cancelled()) {
      // Say goodbye; a relay that does not answer is not waited for past the close time-out.
      (void)co_await ws.async_close(websocket::close_code::going_away, kTok);
      drop(ws);
      co_return Error("relay link closed");
    }
    // A stop wakes this wait too. Racing the stop instead would cost a cancelled wait, thrown
    // and caught, for every message.
    co_await p_.outbound->ready().notified();
  }
}

std::optional<EndpointId> LinkSession::source_id(const RawId& raw) {
  for (const auto& [bytes, id] : ids_)
    if (bytes == raw) return id;
  auto id = EndpointId::from_bytes(raw);
  if (!id) return std::nullopt;
  // Few peers talk through one link at a time; the oldest entry makes room.
  if (ids_.size() >= 32) ids_.erase(ids_.begin());
  ids_.emplace_back(raw, *id);
  return *id;
}

}  // namespace tarvo::net::relay
