#pragma once
// Where a client comes from, as far as one party is likely to hold it all: its IPv4 address (many
// users behind one carrier-grade NAT or office address share it), or its IPv6 /56, a site's usual
// delegation (one host holds a whole /64, and so millions of addresses). Connection places, the
// forwarding turns and the queue budget are shared out by source first, then by key within it.

#include <boost/asio/ip/address.hpp>

namespace tarvo::relay {

using Source = boost::asio::ip::address;

// The source `a` belongs to; an IPv4-mapped IPv6 address counts as the IPv4 one.
Source source_of(const boost::asio::ip::address& a);

}  // namespace tarvo::relay
