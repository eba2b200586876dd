/*
 * Public entry point that forwards to the detail version of source_network.
 */
#include "tarvo/net/source_network.hpp"

#include "detail/source_network.hpp"

namespace tarvo::net {

boost::asio::ip::address source_network(const boost::asio::ip::address& a) {
  return detail::source_network(a);
}

}  // namespace tarvo::net
