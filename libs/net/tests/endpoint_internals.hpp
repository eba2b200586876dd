#pragma once
// What tests reach inside an endpoint.

#include "detail/endpoint_impl.hpp"
#include "tarvo/net/endpoint.hpp"

#include <boost/asio/post.hpp>

#include <vector>

namespace tarvo::net::testing {

struct EndpointInternals {
  // Peers of relayed connections are told these addresses instead of the endpoint's own, as if
  // an address translation stood in front of it (a forwarder in a test).
  static void offer_candidates_instead(Endpoint& e, std::vector<IpAddr> addrs) {
    boost::asio::post(e.impl_->strand(), [impl = e.impl_, addrs = std::move(addrs)]() mutable {
      impl->offer_candidates_instead(std::move(addrs));
    });
  }
};

}  // namespace tarvo::net::testing
