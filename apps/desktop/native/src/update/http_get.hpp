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
  std::vector<std::uint8_t> body;
};

// Fails when the request cannot be made, the reply does not arrive whole before the deadline, or
// the body is longer than `max_bytes`.
base::Task<base::Result<HttpBytes>> http_get(boost::asio::ssl::context& tls, std::string url,
                                             base::Clock::time_point deadline, std::size_t max_bytes);

}  // namespace tarvo::update
