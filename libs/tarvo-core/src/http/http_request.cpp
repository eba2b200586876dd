/*
 * Makes one HTTP/1.1 exchange per call. The path is: check the URL scheme and bearer token, then
 * open a plain or TLS stream, then write the request and read the reply through a Beast parser. A
 * `Pace` object sets each I/O operation's expiry, and an optional `MinProgress` turns a slow
 * trickle into a "stalled" error well before the overall deadline. Success bodies must arrive
 * whole within the caller's `BodyLimit`. A refusal's body is kept only if it fits a smaller cap,
 * and otherwise the refusal comes back with an empty body.
 */
#include "tarvo/core/http/http_request.hpp"

#include "http/http_connection.hpp"
#include "tarvo/base/async/tuple_token.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <algorithm>

namespace tarvo::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;
using base::Task;

namespace {

using base::kTok;

Error too_large(std::size_t max_bytes) {
  return Error::msg("the reply is too large: more than {} bytes", max_bytes);
}

// When the next read has to be done by: at the deadline, or sooner where the reply has to keep
// moving.
class Pace {
 public:
  // The mark starts when the Pace is built, so the first pace window counts from then.
  Pace(base::Clock::time_point deadline, std::optional<MinProgress> progress)
      : deadline_(deadline), progress_(progress), mark_(base::Clock::now()) {}

  base::Clock::time_point read_by() const {
    // Example: with `progress` set to 10 bytes within 300 ms and a 20 s deadline, each read must
    // finish by 300 ms after the last mark, or by the deadline if that comes sooner.
    return progress_ ? std::min(deadline_, mark_ + progress_->within) : deadline_;
  }
  void took(std::size_t bytes) {
    if (!progress_) return;
    since_mark_ += bytes;
    // Bytes add up across reads. The mark moves only once at least `bytes` have arrived since it
    // was last set, so many 1-byte reads do not keep the pace alive.
    if (since_mark_ < progress_->bytes) return;
    mark_ = base::Clock::now();
    since_mark_ = 0;
  }
  // What a read that failed with `ec` says: a time-out before the deadline is the pace's.
  Error failure(std::string_view step, const beast::error_code& ec) const {
    // A timeout whose expiry came before the overall deadline can only come from the pace, so
    // `progress_` is set here.
    if (ec == beast::error::timeout && read_by() < deadline_)
      return Error::msg("the reply stalled: fewer than {} bytes came in {:g} s", progress_->bytes,
                        std::chrono::duration<double>(progress_->within).count());
    return connection_error(step, ec);
  }

 private:
  base::Clock::time_point deadline_;
  std::optional<MinProgress> progress_;
  base::Clock::time_point mark_;
  std::size_t since_mark_ = 0;
};

// Reads into the parser until `done` holds, each read bounded by the pace.
template <typename Stream, typename Parser, typename Done>
Task<beast::error_code> read_into_parser(Stream& stream, beast::flat_buffer& buffer, Parser& parser,
                                         Pace& pace, Done done) {
  while (!done()) {
    // The expiry is reset before every read, because the pace window moves with each `took`.
    beast::get_lowest_layer(stream).expires_at(pace.read_by());
    auto [ec, bytes] = co_await http::async_read_some(stream, buffer, parser, kTok);
    if (ec) co_return ec;
    pace.took(bytes);
  }
  co_return beast::error_code{};
}

template <typename Stream>
Task<Result<HttpReply>> exchange_on(Stream& stream, const HttpCall& call, BodyLimit limit,
                                    Pace pace) {
  // The 11 stands for HTTP/1.1.
  http::request<http::string_body> req{call.method, call.url.target(), 11};
  req.set(http::field::host, host_header(call.url));
  req.set(http::field::user_agent, "tarvo");
  if (call.bearer) req.set(http::field::authorization, "Bearer " + *call.bearer);
  if (call.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *call.json_body;
  }
  // Sets Content-Length from the body, or to 0 when no JSON body is given.
  req.prepare_payload();

  // Send the request.
  beast::get_lowest_layer(stream).expires_at(pace.read_by());
  // Writing the request also runs under the pace's expiry, although writing advances no mark.
  auto [wec, written] = co_await http::async_write(stream, req, kTok);
  if (wec) co_return pace.failure("sending request", wec);

  // The head first: only a success's body is bounded by the caller's limit.
  beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  // No limit is set while the head is read. The real limit depends on the status, so it is set
  // once the head is in.
  parser.body_limit(boost::none);
  auto hec = co_await read_into_parser(stream, buffer, parser, pace,
                                       [&] { return parser.is_header_done(); });
  if (hec) co_return pace.failure("reading reply", hec);
  HttpReply reply;
  // Returning `reply` with only the status set gives the refusal paths below an empty body.
  reply.status = parser.get().result_int();
  const auto whole = [&] { return parser.is_done(); };

  // A refusal's body is a message at most: one too long or broken off counts as empty.
  // The parser checks a length against its limit only with the head, so the length is checked here.
  if (!reply.ok()) {
    // A refusal's cap is the smaller of the caller's limit and `kRefusalBodyLimit`.
    const std::size_t most = std::min(limit.max_bytes, kRefusalBodyLimit);
    // The declared length is too big, so the reply returns without reading the body.
    if (parser.content_length() && *parser.content_length() > most) co_return reply;
    parser.body_limit(most);
    auto bec = co_await read_into_parser(stream, buffer, parser, pace, whole);
    // Any read error, including going past the limit or a cut-off, drops the body but keeps the
    // status.
    if (!bec) reply.body = std::move(parser.get().body());
    co_return reply;
  }

  // A success's body comes whole or not at all.
  if (parser.content_length() && *parser.content_length() > limit.max_bytes)
    co_return too_large(limit.max_bytes);
  // A chunked body has no declared length, so the parser enforces the limit as the chunks arrive.
  parser.body_limit(limit.max_bytes);
  // With `expected` set and no declared length, the buffer is reserved at the full limit up front.
  if (limit.expected && !parser.content_length()) parser.get().body().reserve(limit.max_bytes);
  auto bec = co_await read_into_parser(stream, buffer, parser, pace, whole);
  // Chunks that go past the limit give the same message as a declared length that does.
  if (bec == http::error::body_limit) co_return too_large(limit.max_bytes);
  // The message counts the body bytes that did arrive. Example: Content-Length 13 with 3 bytes
  // sent gives "cut off after 3 bytes".
  if (bec == http::error::partial_message)
    co_return Error::msg("the reply was cut off after {} bytes", parser.get().body().size());
  if (bec) co_return pace.failure("reading reply", bec);
  reply.body = std::move(parser.get().body());
  co_return reply;
}

}  // namespace

bool is_header_value(std::string_view text) {
  for (unsigned char c : text)
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  return true;
}

Result<ssl::context> make_tls_client_context() {
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  tls.set_default_verify_paths(ec);
  if (ec) return Error::msg("loading the system's CA store: {}", ec.message());
  // With `verify_peer`, a certificate that does not chain to the system store fails the handshake.
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error::msg("setting up TLS: {}", ec.message());
  return tls;
}

Task<Result<HttpReply>> http_request(ssl::context& tls, HttpCall call,
                                     base::Clock::time_point deadline, BodyLimit limit,
                                     std::optional<MinProgress> progress) {
  const bool secure = call.url.scheme == "https";
  if (!secure && call.url.scheme != "http")
    co_return Error::msg("unsupported URL scheme `{}`", call.url.scheme);
  if (call.bearer && !is_header_value(*call.bearer))
    co_return Error("the session token is not a valid header value");
  auto ex = co_await asio::this_coro::executor;
  // Opening the connection gets at most one pace window, so a stalled connect also fails early.
  // Its error reads as a timeout, not a stall.
  const auto open_by =
      progress ? std::min(deadline, base::Clock::now() + progress->within) : deadline;

  if (!secure) {
    beast::tcp_stream stream(ex);
    auto opened = co_await open_plain_stream(stream, call.url, open_by);
    if (!opened) co_return std::move(opened).error();
    // The Pace is built after the stream is open, so its first window starts when the request is
    // written.
    auto reply = co_await exchange_on(stream, call, limit, Pace(deadline, progress));
    beast::error_code ignored;
    // Shuts down the plain socket whatever the reply was, and ignores any error from doing so.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return reply;
  }

  TlsStream stream(ex, tls);
  auto opened = co_await open_tls_stream(stream, call.url, open_by);
  if (!opened) co_return std::move(opened).error();
  co_return co_await exchange_on(stream, call, limit, Pace(deadline, progress));
}

}  // namespace tarvo::core
