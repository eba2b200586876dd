#pragma once
// What an endpoint announces of itself over multicast DNS and how an answer is read back. The
// instance name is "<id>._<service>._udp.local", the id in its 52-character base32 form (hex would
// not fit in a 63-byte label); its SRV records name one host per address family,
// "4.<id>.local" and "6.<id>.local", each with its port and that family's addresses.

#include "mdns/message.hpp"
#include "tarvo/net/endpoint_id.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::net::mdns {

// How long others may keep the records, in seconds.
inline constexpr std::uint32_t kRecordTtl = 120;

// The id's lowercase base32 form (RFC 4648 alphabet, no padding), which `EndpointId::parse` reads.
std::string id_label(const EndpointId& id);

// A service name is one DNS label of lowercase letters, digits and hyphens.
base::Result<void> check_service(std::string_view service);

Name instance_name(std::string_view service, const EndpointId& id);

// The endpoint's ports (0: that family is not bound) and the addresses of one interface.
struct Presence {
  EndpointId id;
  std::uint16_t port_v4 = 0;
  std::uint16_t port_v6 = 0;
  std::vector<boost::asio::ip::address> addresses;
};

// The records of an announcement (ttl kRecordTtl) or of a goodbye (ttl 0).
std::vector<Record> presence_records(std::string_view service, const Presence& p, std::uint32_t ttl);

Message query_for(std::string_view service, const EndpointId& id);

// Whether a query asks for any of the names this endpoint answers for.
bool asks_for(const Message& query, std::string_view service, const EndpointId& id);

// The socket addresses a response gives for the id; records of other names, and records that say
// goodbye, are left out.
std::vector<IpAddr> addresses_in(const Message& response, std::string_view service, const EndpointId& id);

}  // namespace tarvo::net::mdns
