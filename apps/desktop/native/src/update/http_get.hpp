#pragma once
// One GET whose body is bytes, not text: the release manifest and the package. https with the
// system's CA store; plain http only to loopback. No redirects.

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/error.hpp"

#include <boost/asio/ssl/context.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace tarvo::update {

struct HttpBytes {
  unsigned status = 0;
  std::vector<std::uint8_t> body;  // empty for a status outside 200 to 299: it is not read
};

// Fails when the request cannot be made, the reply does not arrive whole before the deadline or is
// cut off, or the body is longer than `max_bytes`: with a length that says so, at once; without
// one, as soon as more than `max_bytes` have come, so no more is ever held. With `expect_max` the
// body is expected to be `max_bytes` long, and its room is taken before it comes.
base::Task<base::Result<HttpBytes>> http_get(boost::asio::ssl::context& tls, std::string url,
                                             base::Clock::time_point deadline, std::size_t max_bytes,
                                             bool expect_max = false);

}  // namespace tarvo::update
