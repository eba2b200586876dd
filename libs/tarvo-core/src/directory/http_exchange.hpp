#pragma once
// One HTTP request and its reply over a fresh connection: TCP, TLS for https (certificate and host
// name checked against the system's CA store), no redirects followed, all under one deadline.

#include "directory/url.hpp"

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/error.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include <optional>
#include <string>
#include <vector>

namespace tarvo::core {

struct HttpCall {
  boost::beast::http::verb method = boost::beast::http::verb::get;
  Url url;
  std::optional<std::string> bearer;     // sent as "Authorization: Bearer ..."
  std::optional<std::string> json_body;  // sent with "Content-Type: application/json"
};

struct HttpReply {
  unsigned status = 0;
  std::string body;  // UTF-8; empty when reading the body failed or ran out of time
};

// A TLS client context that verifies peers against the system's CA store.
base::Result<boost::asio::ssl::context> make_tls_client_context();

// Fails when the request cannot be sent or no reply head arrives before the deadline.
base::Task<base::Result<HttpReply>> http_exchange(boost::asio::ssl::context& tls, HttpCall call,
                                                  base::Clock::time_point deadline);

// A text that may stand in a header value: no control characters.
bool is_header_value(std::string_view text);

}  // namespace tarvo::core
