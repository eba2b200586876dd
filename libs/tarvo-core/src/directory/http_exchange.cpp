/*
 * Performs one HTTP request over a fresh connection and collects its status and body.
 * `http_exchange` checks the scheme and bearer token before connecting, opens a plain or TLS
 * stream under the caller's deadline, then runs `exchange_on` on that stream. `exchange_on` writes
 * the request, reads the reply head and then the body. Only failures up to the head become errors;
 * a failed body read still yields the status with an empty body.
 */
#include "directory/http_exchange.hpp"

#include "directory/http_connection.hpp"
#include "directory/text_utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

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

// With this token each async call returns an (error_code, value) tuple instead of throwing, so
// failures can be turned into `Result` errors.
constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
// 16 MiB, that is 16,777,216 bytes. A larger body makes the body read fail, which leaves the reply
// with its status and an empty body.
constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;

template <typename Stream>
Task<Result<HttpReply>> exchange_on(Stream& stream, const HttpCall& call) {
  // The 11 is the HTTP/1.1 version number in the form Beast expects.
  http::request<http::string_body> req{call.method, call.url.target(), 11};
  req.set(http::field::host, host_header(call.url));
  req.set(http::field::user_agent, "tarvo");
  if (call.bearer) req.set(http::field::authorization, "Bearer " + *call.bearer);
  if (call.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *call.json_body;
  }
  // This sets the length headers to match the body, or to nothing when no JSON body was given.
  req.prepare_payload();

  // Send the request.
  auto [wec, written] = co_await http::async_write(stream, req, kTok);
  if (wec) co_return connection_error("sending request", wec);

  // Wait for the reply head.
  beast::flat_buffer buffer;
  // One parser and one buffer are shared by the head and body reads, so any body bytes that
  // arrived with the head are not lost.
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  auto [hec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, kTok);
  if (hec) co_return connection_error("reading reply", hec);
  HttpReply reply;
  // The status is stored before the body read so that it survives a body failure.
  reply.status = parser.get().result_int();

  // Read the body; a body that breaks off counts as empty.
  auto [bec, body_bytes] = co_await http::async_read(stream, buffer, parser, kTok);
  // The body is run through `to_valid_utf8` before it is stored, which keeps the UTF-8 promise
  // `HttpReply` makes.
  if (!bec) reply.body = to_valid_utf8(parser.get().body());
  co_return reply;
}

}  // namespace

// Control bytes other than tab are rejected, and so is DEL (0x7f). Bytes 0x80 and above pass, so
// "abc\n" is refused while "abc\t" is accepted.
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
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error::msg("setting up TLS: {}", ec.message());
  return tls;
}

Task<Result<HttpReply>> http_exchange(ssl::context& tls, HttpCall call,
                                      base::Clock::time_point deadline) {
  // The scheme is compared exactly, so only lowercase "http" and "https" are accepted.
  const bool secure = call.url.scheme == "https";
  if (!secure && call.url.scheme != "http")
    co_return Error::msg("unsupported URL scheme `{}`", call.url.scheme);
  // The token is checked before any connection is opened, so a token holding, say, a newline fails
  // without touching the network.
  if (call.bearer && !is_header_value(*call.bearer))
    co_return Error("the session token is not a valid header value");
  auto ex = co_await asio::this_coro::executor;

  if (!secure) {
    beast::tcp_stream stream(ex);
    auto opened = co_await open_plain_stream(stream, call.url, deadline);
    if (!opened) co_return std::move(opened).error();
    auto reply = co_await exchange_on(stream, call);
    beast::error_code ignored;
    // The plain socket is shut down in both directions once the exchange ends, whatever its
    // outcome. The shutdown error is ignored and the reply is returned unchanged.
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return reply;
  }

  TlsStream stream(ex, tls);
  auto opened = co_await open_tls_stream(stream, call.url, deadline);
  if (!opened) co_return std::move(opened).error();
  co_return co_await exchange_on(stream, call);
}

}  // namespace tarvo::core
