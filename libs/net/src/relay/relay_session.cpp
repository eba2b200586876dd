/*
 * Runs one relay connection from start to end for LinkSession. run parses the URL, builds a TLS
 * context once for wss, resolves the relay's addresses, then calls connect_and_serve with either
 * the plain or the TLS websocket type. connect opens the stream and does the websocket handshake
 * under one deadline. serve then proves the key with prove_key, reports the address the relay saw,
 * and races read_loop against write_loop until one of them ends. Both loops share the websocket
 * and drop it as they leave. The stop token cuts the connect and the proof short and makes the
 * write loop close; inbound datagrams and absence notices go to the inbound sender, with source
 * ids cached in ids_.
 */
#include "relay/relay_session.hpp"

#include "tarvo/base/async/tuple_token.hpp"
#include "tarvo/net/relay/relay_link.hpp"
#include "tarvo/net/relay/relay_url.hpp"
#include "tarvo/net/relay/websocket_glue.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/dial.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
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

// A relay link's failures say "timed out" and name the relay with its port.
constexpr base::DialTexts kRelayTexts{.timed_out = "timed out", .port_in_name = true};

// Wraps a beast error with the step that failed, using the relay's wording for time-outs.
Error relay_io_error(std::string_view step, const beast::error_code& ec) {
  return base::io_error(step, ec, kRelayTexts.timed_out);
}

// Reads the next whole message within the stream's current time limit.
template <typename Ws>
Task<Result<Message>> read_message(Ws& ws, beast::flat_buffer& buf, std::string_view step) {
  // Clears what the previous read left, so the buffer holds only this message; prove_key reuses
  // one buffer for both of its reads.
  buf.consume(buf.size());
  auto [ec, n] = co_await ws.async_read(buf, kTok);
  if (ec) co_return relay_io_error(step, ec);
  // decode refuses anything over kMaxMessage, an unknown type byte, or fields that do not fill the
  // message exactly.
  co_return decode(bytes_of(buf));
}

// The challenge, the key proof and the relay's answer.
template <typename Ws>
Task<Result<Welcome>> prove_key(Ws& ws, const std::string& url, const SecretKey& key) {
  beast::flat_buffer buf;
  TARVO_CO_TRY(first, co_await read_message(ws, buf, "waiting for the relay's challenge"));
  auto* challenge = std::get_if<Challenge>(&first);
  if (!challenge) co_return Error("the relay did not open with a challenge");
  // A version mismatch fails here, before any key proof is sent.
  if (challenge->version != kVersion)
    co_return Error::msg("the relay speaks protocol version {}; this link speaks {}",
                         challenge->version, kVersion);
  // The signature covers auth_text, which is the label, the configured URL text p_.url and this
  // challenge's nonce.
  auto auth = encode(Auth{kVersion, key.public_key(), sign_auth(key, url, challenge->nonce)});
  auto [wec, wn] = co_await ws.async_write(asio::buffer(auth), kTok);
  if (wec) co_return relay_io_error("sending the key proof", wec);
  TARVO_CO_TRY(answer, co_await read_message(ws, buf, "waiting for the relay's answer"));
  // Refused carries the relay's reason text; any reply other than Refused or Welcome also fails.
  if (auto* refused = std::get_if<Refused>(&answer))
    co_return Error::msg("the relay refused the key: {}", refused->reason);
  auto* welcome = std::get_if<Welcome>(&answer);
  if (!welcome) co_return Error("the relay answered the key proof with something else");
  co_return *welcome;
}

}  // namespace

LinkSession::LinkSession(Params p) : p_(std::move(p)) {}
LinkSession::~LinkSession() = default;

// The returned Error says why the connection ended; a stop during connect or the key proof gives
// "relay link closed".
Task<Error> LinkSession::run(OnWelcome on_welcome) {
  auto url = parse_relay_url(p_.url);
  if (!url) co_return url.error();
  const bool tls = url->scheme == "wss";
  // The context is built on the first wss run and kept in tls_, so later runs of this session
  // reuse it without reading ca_file again.
  if (tls && !tls_) {
    auto made = base::make_tls_client_context(p_.ca_file);
    if (!made) co_return made.error();
    tls_ = std::make_unique<ssl::context>(std::move(*made));
  }

  // Find the relay's addresses.
  auto endpoints = co_await base::resolve_for_dial(
      *url, tls, base::Clock::now() + p_.connect_timeout, kRelayTexts);
  // Resolution has its own connect_timeout counted from now; connect then starts a fresh deadline
  // of the same length.
  if (!endpoints) co_return endpoints.error();

  // One co_await per statement: GCC 12 miscompiles awaits inside conditions.
  Error end("");
  // The scheme selects the stream type at run time, so both template paths, plain and TLS, are
  // instantiated.
  if (tls)
    end = co_await connect_and_serve<TlsWs>(*url, std::move(*endpoints), on_welcome);
  else
    end = co_await connect_and_serve<PlainWs>(*url, std::move(*endpoints), on_welcome);
  co_return end;
}

template <typename Ws>
Task<Error> LinkSession::connect_and_serve(const base::Url& url, std::vector<tcp::endpoint> at,
                                           const OnWelcome& on_welcome) {
  // A stop ends the attempt at once.
  auto ws = co_await base::race(connect<Ws>(url, std::move(at)), p_.stop->cancelled());
  // Index 1 means the stop finished first.
  if (ws.index() == 1) co_return Error("relay link closed");
  // A failed connect passes its error on unchanged.
  if (!std::get<0>(ws)) co_return std::get<0>(std::move(ws)).error();
  // The unique_ptr in ws owns the stream and lives until serve has returned.
  auto end = co_await serve(**std::get<0>(ws), on_welcome);
  co_return end;
}

template <typename Ws>
Task<Result<std::unique_ptr<Ws>>> LinkSession::connect(const base::Url& url,
                                                       std::vector<tcp::endpoint> at) {
  // The stream runs on this coroutine's own executor.
  auto ex = co_await asio::this_coro::executor;
  std::unique_ptr<Ws> ws;
  if constexpr (std::is_same_v<Ws, TlsWs>)
    ws = std::make_unique<Ws>(ex, *tls_);
  else
    ws = std::make_unique<Ws>(ex);
  // The whole attempt, the key proof included, has one deadline.
  const auto deadline = base::Clock::now() + p_.connect_timeout;
  // Starts as Ok; only the result of the branch that is taken decides.
  Result<void> opened = base::Ok{};
  if constexpr (std::is_same_v<Ws, TlsWs>)
    opened =
        co_await base::open_tls_stream(ws->next_layer(), url, std::move(at), deadline, kRelayTexts);
  else
    opened = co_await base::open_plain_stream(ws->next_layer(), url, std::move(at), deadline,
                                              kRelayTexts);
  if (!opened) co_return std::move(opened).error();
  // Datagrams go out as they come; waiting to fill segments would only add delay.
  boost::system::error_code ignored;
  // A failure to set no_delay is ignored, and the connection goes on without it.
  beast::get_lowest_layer(*ws).socket().set_option(tcp::no_delay(true), ignored);
  // The Host header and target path come from the parsed URL; the tcp_stream's deadline, cleared
  // only in serve, still bounds this step.
  auto [hec] = co_await ws->async_handshake(base::host_header(url), url.target(), kTok);
  if (hec) co_return relay_io_error("websocket handshake", hec);
  co_return ws;
}

template <typename Ws>
Task<Error> LinkSession::serve(Ws& ws, const OnWelcome& on_welcome) {
  using namespace asio::experimental::awaitable_operators;
  // With read_message_max set, beast fails any read over kMaxMessage before decode is called.
  ws.binary(true);
  ws.read_message_max(kMaxMessage);
  send_whole_messages(ws, kMaxMessage);
  // The key proof is still bounded by the connect deadline.
  auto proof = co_await base::race(prove_key(ws, p_.url, p_.key), p_.stop->cancelled());
  // Index 1: the stop finished first, so the stream is dropped before returning.
  if (proof.index() == 1) {
    drop(ws);
    co_return Error("relay link closed");
  }
  auto welcome = std::get<0>(std::move(proof));
  if (!welcome) {
    drop(ws);
    co_return welcome.error();
  }
  // Once the key is accepted, the connect deadline is cleared and the options from
  // session_timeouts take over.
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(session_timeouts());
  // on_welcome runs once per connection, before any datagram is read, with the address the relay
  // observed.
  on_welcome(welcome->observed);
  // The || operator finishes as soon as either loop finishes and cancels the other; the variant
  // holds the Error of the loop that finished.
  auto end = co_await (read_loop(ws) || write_loop(ws));
  drop(ws);
  // Both alternatives are Error, so visit only moves out whichever one is set.
  co_return std::visit([](auto& e) { return std::move(e); }, end);
}

template <typename Ws>
Task<Error> LinkSession::read_loop(Ws& ws) {
  beast::flat_buffer buf;
  for (;;) {
    auto m = co_await read_message(ws, buf, "reading from the relay");
    if (!m) {
      // If the relay sent a close frame, its reason replaces the bare read error.
      if (ws.reason().code != websocket::close_code::none)
        m = Error::msg("the relay closed the connection: {}", std::string(ws.reason().reason.data(), ws.reason().reason.size()));
      // Ends a write the relay no longer takes, too.
      drop(ws);
      co_return std::move(m).error();
    }
    // Records whose source id does not parse are skipped; try_send's result is ignored, so a
    // record that cannot be queued is lost rather than waited for.
    if (auto* d = std::get_if<Datagrams>(&*m)) {
      for (const auto& r : d->records) {
        auto from = source_id(r.peer);
        if (from) (void)p_.inbound->try_send(RelayDatagram{*from, {r.data.begin(), r.data.end()}});
      }
    } else if (auto* a = std::get_if<Absent>(&*m)) {
      for (const auto& raw : a->ids)
        if (auto id = source_id(raw)) (void)p_.inbound->try_send(RelayPeerAbsent{*id});
    } else if (auto* refused = std::get_if<Refused>(&*m)) {
      // A Refused in the middle of a session ends the connection and passes on the relay's reason.
      drop(ws);
      co_return Error::msg("the relay ended the connection: {}", refused->reason);
    } else {
      // A Challenge, Auth or Welcome after the key proof counts as a protocol error.
      drop(ws);
      co_return Error("unexpected message from the relay");
    }
  }
}

template <typename Ws>
Task<Error> LinkSession::write_loop(Ws& ws) {
  Bytes message;
  for (;;) {
    // Drains every queued message before checking the stop, so messages queued before a stop are
    // still written.
    while (p_.outbound->take_message(message)) {
      auto [ec, n] = co_await ws.async_write(asio::buffer(message), kTok);
      if (ec) co_return relay_io_error("writing to the relay", ec);
    }
    // Checked only after the queue is empty; the ready() wait below wakes on a stop as well.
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

// Searches at most 32 entries one by one; a hit skips from_bytes.
std::optional<EndpointId> LinkSession::source_id(const RawId& raw) {
  for (const auto& [bytes, id] : ids_)
    if (bytes == raw) return id;
  auto id = EndpointId::from_bytes(raw);
  // Raw ids that fail to parse are not cached, so each repeat of one is parsed again.
  if (!id) return std::nullopt;
  // Few peers talk through one link at a time; the oldest entry makes room.
  if (ids_.size() >= 32) ids_.erase(ids_.begin());
  ids_.emplace_back(raw, *id);
  return *id;
}

}  // namespace tarvo::net::relay
