#pragma once
// What one lookup has heard for an id, kept by the address each answer came from: a responder
// cannot fill the lookup however many answers it sends, and the first address of every responder
// is tried before the second of any, so a quick false answer neither hides the true one nor goes
// first for long.

#include "tarvo/net/peer_addr.hpp"

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <vector>

namespace tarvo::net::mdns {

class LookupAnswers {
 public:
  // An honest responder names an address or two of each family on its interface.
  static constexpr std::size_t kMaxAddrsPerSource = 4;
  // Answers from more sources than this are not read: several devices rarely answer for one id.
  static constexpr std::size_t kMaxSources = 16;
  // At most this many addresses are tried.
  static constexpr std::size_t kMaxAddrs = 8;

  // Takes what an answer from `from` names; whether it added anything.
  bool add(const boost::asio::ip::address& from, const std::vector<IpAddr>& addrs);
  bool empty() const { return sources_.empty(); }
  // At most kMaxAddrs: the first address of each source in the order the sources first answered,
  // then the second of each, and so on.
  std::vector<IpAddr> in_turn() const;

 private:
  struct Source {
    boost::asio::ip::address from;
    std::vector<IpAddr> addrs;
  };
  bool knows(const IpAddr& a) const;

  std::vector<Source> sources_;
};

}  // namespace tarvo::net::mdns
