/*
 * Opens outgoing TCP or TLS connections to a parsed URL, with every step bounded by one deadline.
 * resolve_for_dial resolves the host by racing the lookup against a sleep. For plain connections
 * it first requires a loopback host and then keeps only loopback endpoints. open_plain_stream and
 * open_tls_stream connect to those endpoints; the TLS one also sets the server name and host-name
 * verification, then runs the handshake. dial_plain and dial_tls chain resolving and opening, and
 * io_error turns a beast timeout into the caller's timed_out wording.
 */
#include "tarvo/base/dial.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/tuple_token.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/beast/core/error.hpp>

namespace tarvo::base {

namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

Task<Result<void>> connect_tcp(beast::tcp_stream& stream, const Url& url,
                               std::vector<tcp::endpoint> at, Clock::time_point deadline,
                               const DialTexts& texts) {
  // The expiry stays on the tcp_stream, so it also bounds later reads and writes on it, including
  // the TLS handshake's; expiring yields beast::error::timeout.
  stream.expires_at(deadline);
  // The endpoints are tried in order until one connects.
  auto [ec, ep] = co_await stream.async_connect(at, kTok);
  if (ec) {
    // With port_in_name the message names "host:port", the port shown only when it is not the
    // scheme's default.
    const std::string name = texts.port_in_name ? host_header(url) : url.host;
    co_return io_error(fmt::format("connecting to {}", name), ec, texts.timed_out);
  }
  co_return Ok{};
}

}  // namespace

Result<ssl::context> make_tls_client_context(const std::string& ca_file) {
  ssl::context tls(ssl::context::tls_client);
  boost::system::error_code ec;
  if (ca_file.empty()) {
    // An empty ca_file means the system's CA store.
    tls.set_default_verify_paths(ec);
    if (ec) return Error::msg("loading the system's CA store: {}", ec.message());
  } else {
    tls.load_verify_file(ca_file, ec);
    if (ec) return Error::msg("loading the CA store: {}", ec.message());
  }
  // Without verify_peer, an OpenSSL client accepts any server certificate.
  tls.set_verify_mode(ssl::verify_peer, ec);
  if (ec) return Error::msg("setting up TLS: {}", ec.message());
  return tls;
}

Error io_error(std::string_view step, const boost::system::error_code& ec,
               std::string_view timed_out) {
  // A timeout is reported in the caller's words instead of the system message.
  if (ec == beast::error::timeout) return Error::msg("{}: {}", step, timed_out);
  return Error::msg("{}: {}", step, ec.message());
}

Task<Result<std::vector<tcp::endpoint>>> resolve_for_dial(const Url& url, bool tls,
                                                          Clock::time_point deadline,
                                                          const DialTexts& texts) {
  // The loopback check comes before the lookup, so a remote name is refused without a DNS query.
  if (!tls) TARVO_CO_CHECK(check_plain_host(url));
  const std::string host = url.bare_host();
  tcp::resolver resolver(co_await asio::this_coro::executor);
  // The resolver has no deadline of its own, so it races a sleep for the remaining time; index 1
  // means the sleep finished first.
  auto r = co_await race(resolver.async_resolve(host, std::to_string(url.effective_port()), kTok),
                         sleep(deadline - Clock::now()));
  if (r.index() == 1) co_return Error::msg("resolving {}: {}", host, texts.timed_out);
  auto [ec, results] = std::get<0>(std::move(r));
  if (ec) co_return io_error(fmt::format("resolving {}", host), ec, texts.timed_out);
  // A name that also resolves elsewhere goes only to its loopback addresses without TLS.
  std::vector<tcp::endpoint> out;
  for (const auto& e : results)
    if (tls || e.endpoint().address().is_loopback()) out.push_back(e.endpoint());
  // Reached when a plain host passed the name check but resolved only to non-loopback addresses.
  if (out.empty()) co_return Error::msg("resolving {}: no usable address", host);
  co_return out;
}

Task<Result<void>> open_plain_stream(beast::tcp_stream& stream, const Url& url,
                                     std::vector<tcp::endpoint> at, Clock::time_point deadline,
                                     const DialTexts& texts) {
  co_return co_await connect_tcp(stream, url, std::move(at), deadline, texts);
}

Task<Result<void>> open_tls_stream(TlsStream& stream, const Url& url, std::vector<tcp::endpoint> at,
                                   Clock::time_point deadline, const DialTexts& texts) {
  const std::string host = url.bare_host();
  // make_address succeeds only on an IP literal, so a set not_ip means the host is a name.
  boost::system::error_code not_ip;
  (void)asio::ip::make_address(host, not_ip);
  // A name goes out as the server name; an address literal may not.
  if (not_ip && !SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()))
    co_return Error::msg("setting TLS server name {}", host);
  stream.set_verify_callback(ssl::host_name_verification(host));
  auto connected =
      co_await connect_tcp(beast::get_lowest_layer(stream), url, std::move(at), deadline, texts);
  // A failed connect returns here, before any handshake is attempted.
  if (!connected) co_return std::move(connected).error();
  auto [ec] = co_await stream.async_handshake(ssl::stream_base::client, kTok);
  if (ec) co_return io_error("TLS handshake", ec, texts.timed_out);
  co_return Ok{};
}

Task<Result<void>> dial_plain(beast::tcp_stream& stream, const Url& url,
                              Clock::time_point deadline) {
  TARVO_CO_TRY(at, co_await resolve_for_dial(url, false, deadline));
  co_return co_await open_plain_stream(stream, url, std::move(at), deadline);
}

Task<Result<void>> dial_tls(TlsStream& stream, const Url& url, Clock::time_point deadline) {
  TARVO_CO_TRY(at, co_await resolve_for_dial(url, true, deadline));
  co_return co_await open_tls_stream(stream, url, std::move(at), deadline);
}

}  // namespace tarvo::base
