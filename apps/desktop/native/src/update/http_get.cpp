#include "update/http_get.hpp"

#include "directory/http_exchange.hpp"
#include "directory/url.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace tarvo::update {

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

Error io_error(std::string_view step, const boost::system::error_code& ec) {
  if (ec == beast::error::timeout) return Error::msg("{}: operation timed out", step);
  return Error::msg("{}: {}", step, ec.message());
}

template <typename Stream>
Task<Result<HttpBytes>> get_on(Stream& stream, const core::Url& url, std::size_t max_bytes) {
  http::request<http::empty_body> req{http::verb::get, url.target(), 11};
  std::string host = url.host;
  if (url.port) host += ":" + std::to_string(*url.port);
  req.set(http::field::host, host);
  req.set(http::field::user_agent, "tarvo-updater");

  // Send the request.
  auto [wec, written] = co_await http::async_write(stream, req, kTok);
  if (wec) co_return io_error("sending request", wec);

  // Read the whole reply.
  beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  parser.body_limit(max_bytes);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, kTok);
  if (rec == http::error::body_limit) co_return Error::msg("the reply is larger than {} bytes", max_bytes);
  if (rec) co_return io_error("reading reply", rec);
  co_return HttpBytes{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace

Task<Result<HttpBytes>> http_get(ssl::context& tls, std::string text, base::Clock::time_point deadline,
                                 std::size_t max_bytes) {
  TARVO_CO_TRY(url, core::parse_url(text));
  const bool secure = url.scheme == "https";
  if (!secure && url.scheme != "http") co_return Error::msg("unsupported URL scheme `{}`", url.scheme);
  TARVO_CO_TRY(endpoints, co_await core::resolve_url_host(url, secure, deadline));
  auto ex = co_await asio::this_coro::executor;

  if (!secure) {
    beast::tcp_stream stream(ex);
    stream.expires_at(deadline);
    auto [cec, ep] = co_await stream.async_connect(endpoints, kTok);
    if (cec) co_return io_error(fmt::format("connecting to {}", url.host), cec);
    co_return co_await get_on(stream, url, max_bytes);
  }

  beast::ssl_stream<beast::tcp_stream> stream(ex, tls);
  beast::get_lowest_layer(stream).expires_at(deadline);
  const std::string host = url.bare_host();
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    co_return Error::msg("setting TLS server name {}", host);
  stream.set_verify_callback(ssl::host_name_verification(host));
  auto [cec, ep] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, kTok);
  if (cec) co_return io_error(fmt::format("connecting to {}", url.host), cec);
  auto [tec] = co_await stream.async_handshake(ssl::stream_base::client, kTok);
  if (tec) co_return io_error("TLS handshake", tec);
  co_return co_await get_on(stream, url, max_bytes);
}

}  // namespace tarvo::update
