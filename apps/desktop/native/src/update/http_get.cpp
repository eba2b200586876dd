#include "update/http_get.hpp"

#include "directory/http_connection.hpp"
#include "directory/url.hpp"

#include <boost/asio/as_tuple.hpp>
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
Error too_large(std::size_t max_bytes) { return Error::msg("the reply is too large: more than {} bytes", max_bytes); }

template <typename Stream>
Task<Result<HttpBytes>> get_on(Stream& stream, const core::Url& url, std::size_t max_bytes, bool expect_max) {
  http::request<http::empty_body> req{http::verb::get, url.target(), 11};
  req.set(http::field::host, core::host_header(url));
  req.set(http::field::user_agent, "tarvo-updater");

  // Send the request.
  auto [wec, written] = co_await http::async_write(stream, req, kTok);
  if (wec) co_return core::connection_error("sending request", wec);

  // The head first: a refusal's body is not needed, and only a success's is bounded by `max_bytes`.
  beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  parser.body_limit(boost::none);
  auto [hec, head] = co_await http::async_read_header(stream, buffer, parser, kTok);
  if (hec) co_return core::connection_error("reading reply", hec);
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299) co_return HttpBytes{status, {}};
  if (parser.content_length() && *parser.content_length() > max_bytes) co_return too_large(max_bytes);

  // Then the body. One with a length has its room taken at once; one without a length (chunked)
  // is refused as soon as more than `max_bytes` have come, and gets the expected room, so that it
  // never moves, and two copies never live, as it grows.
  parser.body_limit(max_bytes);
  if (expect_max && !parser.content_length()) parser.get().body().reserve(max_bytes);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, kTok);
  if (rec == http::error::body_limit) co_return too_large(max_bytes);
  if (rec == http::error::partial_message)
    co_return Error::msg("the reply was cut off after {} bytes", parser.get().body().size());
  if (rec) co_return core::connection_error("reading reply", rec);
  co_return HttpBytes{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace

Task<Result<HttpBytes>> http_get(ssl::context& tls, std::string text, base::Clock::time_point deadline,
                                 std::size_t max_bytes, bool expect_max) {
  TARVO_CO_TRY(url, core::parse_url(text));
  const bool secure = url.scheme == "https";
  if (!secure && url.scheme != "http") co_return Error::msg("unsupported URL scheme `{}`", url.scheme);
  auto ex = co_await asio::this_coro::executor;

  if (!secure) {
    beast::tcp_stream stream(ex);
    auto opened = co_await core::open_plain_stream(stream, url, deadline);
    if (!opened) co_return std::move(opened).error();
    co_return co_await get_on(stream, url, max_bytes, expect_max);
  }

  core::TlsStream stream(ex, tls);
  auto opened = co_await core::open_tls_stream(stream, url, deadline);
  if (!opened) co_return std::move(opened).error();
  co_return co_await get_on(stream, url, max_bytes, expect_max);
}

}  // namespace tarvo::update
