#include "directory/http_exchange.hpp"

#include "directory/loopback.hpp"
#include "directory/text_utf8.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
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

constexpr auto kTok = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;

Error io_error(std::string_view step, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return Error::msg("{}: operation timed out", step);
  return Error::msg("{}: {}", step, ec.message());
}

template <typename Stream>
Task<Result<HttpReply>> exchange_on(Stream& stream, const HttpCall& call) {
  http::request<http::string_body> req{call.method, call.url.target(), 11};
  std::string host = call.url.host;
  if (call.url.port) host += ":" + std::to_string(*call.url.port);
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "tarvo");
  if (call.bearer) req.set(http::field::authorization, "Bearer " + *call.bearer);
  if (call.json_body) {
    req.set(http::field::content_type, "application/json");
    req.body() = *call.json_body;
  }
  req.prepare_payload();

  // Send the request.
  auto [wec, written] = co_await http::async_write(stream, req, kTok);
  if (wec) co_return io_error("sending request", wec);

  // Wait for the reply head.
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  auto [hec, head_bytes] = co_await http::async_read_header(stream, buffer, parser, kTok);
  if (hec) co_return io_error("reading reply", hec);
  HttpReply reply;
  reply.status = parser.get().result_int();

  // Read the body; a body that breaks off counts as empty.
  auto [bec, body_bytes] = co_await http::async_read(stream, buffer, parser, kTok);
  if (!bec) reply.body = to_valid_utf8(parser.get().body());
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
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error::msg("setting up TLS: {}", ec.message());
  return tls;
}

Task<Result<std::vector<tcp::endpoint>>> resolve_url_host(const Url& url, bool secure,
                                                          base::Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  const std::string host = url.bare_host();
  if (!secure && !is_loopback_host(host))
    co_return Error::msg("refusing plain {} to {}: only loopback addresses may go unencrypted",
                         url.scheme, url.host);
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  auto r = co_await (resolver.async_resolve(host, std::to_string(url.effective_port()), kTok) ||
                     timer.async_wait(kTok));
  if (r.index() == 1) co_return Error::msg("resolving {}: operation timed out", host);
  auto [ec, results] = std::get<0>(std::move(r));
  if (ec) co_return io_error(fmt::format("resolving {}", host), ec);
  std::vector<tcp::endpoint> out;
  for (const auto& e : results)
    if (secure || e.endpoint().address().is_loopback()) out.push_back(e.endpoint());
  if (out.empty()) co_return Error::msg("resolving {}: no usable address", host);
  co_return out;
}

Task<Result<HttpReply>> http_exchange(ssl::context& tls, HttpCall call,
                                      base::Clock::time_point deadline) {
  const bool secure = call.url.scheme == "https";
  if (!secure && call.url.scheme != "http")
    co_return Error::msg("unsupported URL scheme `{}`", call.url.scheme);
  if (call.bearer && !is_header_value(*call.bearer))
    co_return Error("the session token is not a valid header value");
  TARVO_CO_TRY(endpoints, co_await resolve_url_host(call.url, secure, deadline));
  auto ex = co_await asio::this_coro::executor;

  if (!secure) {
    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);
    auto [cec, ep] = co_await stream.async_connect(endpoints, kTok);
    if (cec) co_return io_error(fmt::format("connecting to {}", call.url.host), cec);
    auto reply = co_await exchange_on(stream, call);
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    co_return reply;
  }

  beast::ssl_stream<beast::tcp_stream> stream(ex, tls);
  beast::get_lowest_layer(stream).expires_at(deadline);
  const std::string host = call.url.bare_host();
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    co_return Error::msg("setting TLS server name {}", host);
  stream.set_verify_callback(ssl::host_name_verification(host));
  auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, kTok);
  if (cec) co_return io_error(fmt::format("connecting to {}", call.url.host), cec);
  auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, kTok);
  if (tec) co_return io_error("TLS handshake", tec);
  co_return co_await exchange_on(stream, call);
}

}  // namespace tarvo::core
