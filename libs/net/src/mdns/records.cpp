/*
 * Builds and reads the records behind local discovery. id_label names an endpoint inside DNS, and
 * instance_name and host_name build the service instance and per-family host names from it.
 * presence_records turns a Presence into SRV and address records, query_for asks for one id's SRV
 * record, asks_for matches a query against the names an endpoint serves, and addresses_in pairs
 * SRV records with address records to give socket addresses.
 */
#include "mdns/records.hpp"

#include <algorithm>

namespace tarvo::net::mdns {
namespace {

Name host_name(const EndpointId& id, bool v6) { return {v6 ? "6" : "4", id_label(id), "local"}; }

// The pointers point into m and stay valid only while m is unchanged.
std::vector<const Record*> all_records(const Message& m) {
  std::vector<const Record*> out;
  for (const auto* section : {&m.answers, &m.authorities, &m.additionals})
    for (const auto& r : *section) out.push_back(&r);
  return out;
}

}  // namespace

std::string id_label(const EndpointId& id) {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  // Bits collect in buffer and leave five at a time from the top; older bits still in buffer are
  // masked off by & 31.
  for (std::uint8_t b : id.bytes()) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kAlphabet[(buffer >> bits) & 31]);
    }
  }
  // The last group is padded with zero bits: the single byte 0xFF gives 31, '7', for its top five
  // bits, then its low three bits shifted left by two, 28, which is '4', so "74".
  if (bits > 0) out.push_back(kAlphabet[(buffer << (5 - bits)) & 31]);
  return out;
}

base::Result<void> check_service(std::string_view service) {
  // Strictly under 63 because instance_name adds an underscore, keeping that label within 63
  // bytes. Upper case is refused because decoded names are always lower case and would never
  // match.
  const bool ok = !service.empty() && service.size() < kMaxLabel &&
                  std::all_of(service.begin(), service.end(), [](char c) {
                    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
                  });
  if (!ok) return base::Error::msg("invalid local discovery service name \"{}\"", service);
  return base::Ok{};
}

Name instance_name(std::string_view service, const EndpointId& id) {
  return {id_label(id), "_" + std::string(service), "_udp", "local"};
}

std::vector<Record> presence_records(std::string_view service, const Presence& p, std::uint32_t ttl) {
  std::vector<Record> out;
  for (bool v6 : {false, true}) {
    const std::uint16_t port = v6 ? p.port_v6 : p.port_v4;
    // A family is left out when it has no port or, below, no address; its SRV record goes first,
    // then its addresses.
    if (port == 0) continue;
    std::vector<Record> addrs;
    for (const auto& a : p.addresses) {
      if (a.is_v6() != v6) continue;
      if (v6)
        addrs.push_back(make_record(host_name(p.id, true), ttl, a.to_v6()));
      else
        addrs.push_back(make_record(host_name(p.id, false), ttl, a.to_v4()));
    }
    if (addrs.empty()) continue;
    out.push_back(make_record(instance_name(service, p.id), ttl, SrvData{0, 0, port, host_name(p.id, v6)}));
    out.insert(out.end(), addrs.begin(), addrs.end());
  }
  return out;
}

Message query_for(std::string_view service, const EndpointId& id) {
  Message m;
  // id 0 and flags 0 make this a query, and the unicast-response bit stays clear.
  m.questions.push_back({instance_name(service, id), kSrv, kClassIn, false});
  return m;
}

bool asks_for(const Message& query, std::string_view service, const EndpointId& id) {
  if (query.is_response()) return false;
  const Name instance = instance_name(service, id);
  const Name h4 = host_name(id, false), h6 = host_name(id, true);
  return std::any_of(query.questions.begin(), query.questions.end(), [&](const Question& q) {
    // kAny is 255, which is also the value of the class ANY.
    if (q.klass != kClassIn && q.klass != kAny) return false;
    // Names compare exactly: decoding lowercases labels, and these names are built in lower case.
    if (q.name == instance) return q.type == kSrv || q.type == kAny;
    if (q.name == h4) return q.type == kA || q.type == kAny;
    if (q.name == h6) return q.type == kAaaa || q.type == kAny;
    return false;
  });
}

std::vector<IpAddr> addresses_in(const Message& response, std::string_view service, const EndpointId& id) {
  std::vector<IpAddr> out;
  if (!response.is_response()) return out;
  const Name instance = instance_name(service, id);
  const auto records = all_records(response);
  for (const Record* srv_rec : records) {
    const auto* srv = std::get_if<SrvData>(&srv_rec->data);
    // Records with ttl 0 say goodbye and are skipped, as are other classes, other names and port
    // 0.
    if (!srv || srv_rec->ttl == 0 || srv_rec->klass != kClassIn || srv_rec->name != instance || srv->port == 0)
      continue;
    // Address records are searched in every section and matched to the SRV target by name only;
    // every pair is checked, so the work grows with the square of the record count.
    for (const Record* a : records) {
      if (a->ttl == 0 || a->klass != kClassIn || a->name != srv->target) continue;
      boost::asio::ip::address ip;
      if (const auto* v4 = std::get_if<boost::asio::ip::address_v4>(&a->data))
        ip = *v4;
      else if (const auto* v6 = std::get_if<boost::asio::ip::address_v6>(&a->data))
        ip = *v6;
      else
        continue;
      if (ip.is_unspecified() || ip.is_multicast()) continue;
      IpAddr addr(ip, srv->port);
      // The same address and port given twice is kept once.
      if (std::find(out.begin(), out.end(), addr) == out.end()) out.push_back(addr);
    }
  }
  return out;
}

}  // namespace tarvo::net::mdns
