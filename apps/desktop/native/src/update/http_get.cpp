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

template <typename Stream>
Task<Result<HttpBytes>> get_on(Stream& stream, const core::Url& url, std::size_t max_bytes) {
  http::request<http::empty_body> req{http::verb::get, url.target(), 11};
  req.set(http::field::host, core::host_header(url));
  req.set(http::field::user_agent, "tarvo-updater");

  // Send the request.
  auto [wec, written] = co_await http::async_write(stream, req, kTok);
  if (wec) co_return core::connection_error("sending request", wec);

  // Read the whole reply.
  beast::flat_buffer buffer;
  http::response_parser<http::vector_body<std::uint8_t>> parser;
  parser.body_limit(max_bytes);
  auto [rec, read] = co_await http::async_read(stream, buffer, parser, kTok);
  if (rec == http::error::body_limit) co_return Error::msg("the reply is larger than {} bytes", max_bytes);
  if (rec) co_return core::connection_error("reading reply", rec);
  co_return HttpBytes{parser.get().result_int(), std::move(parser.get().body())};
}

}  // namespace

Task<Result<HttpBytes>> http_get(ssl::context& tls, std::string text, base::Clock::time_point deadline,
                                 std::size_t max_bytes) {
  TARVO_CO_TRY(url, core::parse_url(text));
  const bool secure = url.scheme == "https";
  if (!secure && url.scheme != "http") co_return Error::msg("unsupported URL scheme `{}`", url.scheme);
  auto ex = co_await asio::this_coro::executor;

  if (!secure) {
    beast::tcp_stream stream(ex);
    auto opened = co_await core::open_plain_stream(stream, url, deadline);
    if (!opened) co_return std::move(opened).error();
    co_return co_await get_on(stream, url, max_bytes);
  }

  core::TlsStream stream(ex, tls);
  auto opened = co_await core::open_tls_stream(stream, url, deadline);
  if (!opened) co_return std::move(opened).error();
  co_return co_await get_on(stream, url, max_bytes);
}

}  // namespace tarvo::update
