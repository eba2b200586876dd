#include "detail/admission.hpp"

namespace tarvo::net::detail {

std::size_t Admission::half_open_from(const boost::asio::ip::address& a) const {
  auto it = half_open_by_addr_.find(a);
  return it == half_open_by_addr_.end() ? 0 : it->second;
}

Admission::Verdict Admission::verdict(const boost::asio::ip::address& from, bool validated,
                                      std::string_view* why) const {
  const std::size_t from_addr = half_open_from(from);
  std::string_view reason;
  if (half_open_ >= limits_.max_half_open || from_addr >= limits_.max_half_open_per_addr)
    reason = kTooManyHandshakes;
  else if (incoming_ + half_open_ >= limits_.max_incoming)
    reason = kTooManyConnections;
  if (!reason.empty()) {
    if (why) *why = reason;
    return Verdict::refuse;
  }
  // A source that has not proven its address may be forged: it gets a Retry, which costs no state,
  // once handshakes pile up.
  if (!validated &&
      (half_open_ >= limits_.retry_threshold || from_addr >= limits_.retry_threshold_per_addr))
    return Verdict::retry;
  return Verdict::accept;
}

void Admission::open_half(const boost::asio::ip::address& from) {
  ++half_open_;
  ++half_open_by_addr_[from];
}

void Admission::close_half(const boost::asio::ip::address& from) {
  --half_open_;
  auto it = half_open_by_addr_.find(from);
  if (it != half_open_by_addr_.end() && --it->second == 0) half_open_by_addr_.erase(it);
}

std::optional<std::string_view> Admission::open_incoming(const EndpointId& peer) {
  if (incoming_ >= limits_.max_incoming) return kTooManyConnections;
  auto& n = incoming_by_peer_[peer];
  if (n >= limits_.max_incoming_per_peer) {
    if (n == 0) incoming_by_peer_.erase(peer);
    return kTooManyFromPeer;
  }
  ++n;
  ++incoming_;
  return std::nullopt;
}

void Admission::close_incoming(const EndpointId& peer) {
  --incoming_;
  auto it = incoming_by_peer_.find(peer);
  if (it != incoming_by_peer_.end() && --it->second == 0) incoming_by_peer_.erase(it);
}

}  // namespace tarvo::net::detail
