#pragma once
// Which handshakes and connections of other hosts the endpoint takes on: counts of half-open
// handshakes (in total and per source address) and of open incoming connections (in total and per
// peer), against the endpoint's limits. Runs on the endpoint's strand.

#include "detail/keyed_hash.hpp"
#include "tarvo/net/endpoint_id.hpp"
#include "tarvo/net/endpoint_limits.hpp"

#include <boost/asio/ip/address.hpp>

#include <optional>
#include <string_view>
#include <unordered_map>

namespace tarvo::net::detail {

// Transport close reasons of refused handshakes, as the dialler reads them.
inline constexpr std::string_view kTooManyHandshakes = "too many handshakes";
inline constexpr std::string_view kTooManyConnections = "too many connections";
inline constexpr std::string_view kTooManyFromPeer = "too many connections from this peer";

class Admission {
 public:
  enum class Verdict { accept, retry, refuse };

  explicit Admission(EndpointLimits limits) : limits_(limits) {}

  // A new handshake from `from`; `validated` when it carries a valid Retry token. On refuse,
  // `why` names the limit.
  Verdict verdict(const boost::asio::ip::address& from, bool validated,
                  std::string_view* why = nullptr) const;

  void open_half(const boost::asio::ip::address& from);
  void close_half(const boost::asio::ip::address& from);

  // A handshake completed: the refusal reason when the peer or the endpoint has too many open
  // connections already, else the connection is counted.
  std::optional<std::string_view> open_incoming(const EndpointId& peer);
  void close_incoming(const EndpointId& peer);

  std::size_t half_open() const { return half_open_; }
  std::size_t incoming() const { return incoming_; }

 private:
  std::size_t half_open_from(const boost::asio::ip::address& a) const;

  EndpointLimits limits_;
  std::size_t half_open_ = 0;
  std::unordered_map<boost::asio::ip::address, std::size_t, IpAddressHash> half_open_by_addr_;
  std::size_t incoming_ = 0;
  std::unordered_map<EndpointId, std::size_t> incoming_by_peer_;
};

}  // namespace tarvo::net::detail
