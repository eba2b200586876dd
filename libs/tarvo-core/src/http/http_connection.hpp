#pragma once
// The connection half that every client of a web service shares: the host resolved (plain http
// only to loopback), TCP connected, and for https the TLS handshake with the server name sent and
// the certificate checked against that name, all under one deadline.

#include "tarvo/core/http/url.hpp"

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/error.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <string>
#include <string_view>
#include <vector>

namespace tarvo::core {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Resolves the URL's host; plain (not TLS) URLs must name loopback and resolve only to it.
base::Task<base::Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve_url_host(
    const Url& url, bool secure, base::Clock::time_point deadline);

// The stream's deadline stays set; callers clear it when the connection is to live on.
base::Task<base::Result<void>> open_plain_stream(boost::beast::tcp_stream& stream, const Url& url,
                                                 base::Clock::time_point deadline);
base::Task<base::Result<void>> open_tls_stream(TlsStream& stream, const Url& url,
                                               base::Clock::time_point deadline);

// "step: what failed", with Beast's timeout said plainly.
base::Error connection_error(std::string_view step, const boost::system::error_code& ec);

// The Host header's value: the host as written, with the port when the URL names one.
std::string host_header(const Url& url);

}  // namespace tarvo::core
