/*
 * Opens the connection under a deadline. Resolution runs first: it is refused for plain http to
 * non-loopback hosts, and for plain http it keeps only loopback addresses. TCP connect follows,
 * and for https the TLS handshake after it. `open_tls_stream` sets the server name and the
 * host-name check before it connects. Every failure becomes an `Error` whose text names the step
 * that failed.
 */
#include "http/http_connection.hpp"

#include "tarvo/base/async/tuple_token.hpp"
#include "tarvo/net/loopback_host.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>

namespace tarvo::core {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;
using base::Task;

namespace {

using base::kTok;

Task<Result<void>> connect_tcp(beast::tcp_stream& stream, const Url& url, bool secure,
                               base::Clock::time_point deadline) {
  // Resolution gets the whole deadline. Whatever time is left then bounds the connect through the
  // stream's own expiry.
  TARVO_CO_TRY(endpoints, co_await resolve_url_host(url, secure, deadline));
  stream.expires_at(deadline);
  // Tries each resolved endpoint in turn until one connects.
  auto [ec, ep] = co_await stream.async_connect(endpoints, kTok);
  if (ec) co_return connection_error(fmt::format("connecting to {}", url.host), ec);
  co_return base::Ok{};
}

}  // namespace

Error connection_error(std::string_view step, const boost::system::error_code& ec) {
  // Beast reports its own expiry as this code, which has no helpful message of its own.
  if (ec == beast::error::timeout) return Error::msg("{}: operation timed out", step);
  return Error::msg("{}: {}", step, ec.message());
}

std::string host_header(const Url& url) {
  // For example, host "h" with port 8443 gives "h:8443", and with no port it gives "h".
  return url.port ? url.host + ":" + std::to_string(*url.port) : url.host;
}

Task<Result<std::vector<tcp::endpoint>>> resolve_url_host(const Url& url, bool secure,
                                                          base::Clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  const std::string host = url.bare_host();
  // This check runs before any lookup, so a non-loopback name is refused without being resolved.
  if (!secure && !net::is_loopback_host(host))
    co_return Error::msg("refusing plain {} to {}: only loopback addresses may go unencrypted",
                         url.scheme, url.host);
  auto ex = co_await asio::this_coro::executor;
  tcp::resolver resolver(ex);
  asio::steady_timer timer(ex, deadline);
  // Resolution races the timer. Whichever finishes first decides the result, and the other is
  // cancelled, so a hung resolver cannot outlast the deadline.
  auto r = co_await (resolver.async_resolve(host, std::to_string(url.effective_port()), kTok) ||
                     timer.async_wait(kTok));
  // Index 1 means the timer won the race.
  if (r.index() == 1) co_return Error::msg("resolving {}: operation timed out", host);
  auto [ec, results] = std::get<0>(std::move(r));
  if (ec) co_return connection_error(fmt::format("resolving {}", host), ec);
  std::vector<tcp::endpoint> out;
  for (const auto& e : results)
    if (secure || e.endpoint().address().is_loopback()) out.push_back(e.endpoint());
  if (out.empty()) co_return Error::msg("resolving {}: no usable address", host);
  co_return out;
}

Task<Result<void>> open_plain_stream(beast::tcp_stream& stream, const Url& url,
                                     base::Clock::time_point deadline) {
  co_return co_await connect_tcp(stream, url, false, deadline);
}

Task<Result<void>> open_tls_stream(TlsStream& stream, const Url& url,
                                   base::Clock::time_point deadline) {
  const std::string host = url.bare_host();
  // The server name (SNI) must be set on the native handle before the handshake starts.
  if (!SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    co_return Error::msg("setting TLS server name {}", host);
  // The certificate must match the bare host as well as pass the context's peer verification,
  // which the handshake enforces.
  stream.set_verify_callback(ssl::host_name_verification(host));
  auto connected = co_await connect_tcp(beast::get_lowest_layer(stream), url, true, deadline);
  if (!connected) co_return std::move(connected).error();
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTok);
  if (ec) co_return connection_error("TLS handshake", ec);
  co_return base::Ok{};
}

}  // namespace tarvo::core
