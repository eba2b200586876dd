#pragma once
// One HTTP request and its reply over a fresh connection: TCP, TLS for https (certificate and host
// name checked against the system's CA store), plain http only to loopback, no redirects followed,
// all under one deadline.

#include "tarvo/core/http/url.hpp"

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/error.hpp"

#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
  // Bytes as they came. A refusal's (a status outside 200 to 299) is what arrived of its first
  // kRefusalBodyLimit bytes, or empty when it was longer or broke off.
  std::vector<std::uint8_t> body;

  bool ok() const { return status >= 200 && status <= 299; }
  std::string_view text() const {
    return {reinterpret_cast<const char*>(body.data()), body.size()};
  }
};

struct BodyLimit {
  std::size_t max_bytes = 0;
  // The body is expected to be `max_bytes` long: its room is taken before it comes, so that a body
  // without a length never moves, and two copies never live, as it grows.
  bool expected = false;
};

// A reply that has to keep moving: the connection opens within `within`, and from the request on,
// each `bytes` of the reply come within `within` of the last, else the request fails as stalled.
// A server that trickles a byte now and then would otherwise hold it until the deadline.
struct MinProgress {
  std::size_t bytes = 0;
  std::chrono::milliseconds within{0};
};

// A refusal's body is only a message: read no further than this.
inline constexpr std::size_t kRefusalBodyLimit = 64 * 1024;

// A TLS client context that verifies peers against the system's CA store.
base::Result<boost::asio::ssl::context> make_tls_client_context();

// Fails when the request cannot be sent, no reply head arrives before the deadline, a success's
// body does not come whole (cut off, or longer than `limit`: with a length that says so, at once;
// without one, as soon as more than the limit has come, so no more is ever held), or the reply
// falls behind `progress`.
base::Task<base::Result<HttpReply>> http_request(
    boost::asio::ssl::context& tls, HttpCall call, base::Clock::time_point deadline,
    BodyLimit limit, std::optional<MinProgress> progress = std::nullopt);

// A text that may stand in a header value: no control characters.
bool is_header_value(std::string_view text);

}  // namespace tarvo::core
