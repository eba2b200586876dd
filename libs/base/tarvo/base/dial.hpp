#pragma once
// The one way out to a server by URL, for the relay link and the HTTP module: the host resolved,
// TCP connected and, for TLS, the handshake with the server name sent and the certificate checked
// for the host. Plain (unencrypted) dials go only to loopback, by name and by every address.

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/error.hpp"
#include "tarvo/base/url.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::base {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// How a dial's failures read: each caller keeps the words its users and logs know.
struct DialTexts {
  std::string_view timed_out = "operation timed out";
  // "connecting to host:port" rather than "connecting to host".
  bool port_in_name = false;
};

// A TLS client context that checks servers against the system's CA store, or against the
// certificates in `ca_file` when one is given.
Result<boost::asio::ssl::context> make_tls_client_context(const std::string& ca_file = {});

// "step: what failed", with Beast's time-out said in the caller's words.
Error io_error(std::string_view step, const boost::system::error_code& ec,
               std::string_view timed_out = DialTexts{}.timed_out);

// The URL's host resolved before the deadline; without TLS only loopback addresses are kept.
Task<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_for_dial(
    const Url& url, bool tls, Clock::time_point deadline, const DialTexts& texts = {});

// Connects to one of `at` and, for TLS, shakes hands. The stream's deadline stays set: callers
// clear it when the connection is to live on.
Task<Result<void>> open_plain_stream(boost::beast::tcp_stream& stream, const Url& url,
                                     std::vector<boost::asio::ip::tcp::endpoint> at,
                                     Clock::time_point deadline, const DialTexts& texts = {});
Task<Result<void>> open_tls_stream(TlsStream& stream, const Url& url,
                                   std::vector<boost::asio::ip::tcp::endpoint> at,
                                   Clock::time_point deadline, const DialTexts& texts = {});

// Resolving and opening under one deadline.
Task<Result<void>> dial_plain(boost::beast::tcp_stream& stream, const Url& url,
                              Clock::time_point deadline);
Task<Result<void>> dial_tls(TlsStream& stream, const Url& url, Clock::time_point deadline);

}  // namespace tarvo::base
