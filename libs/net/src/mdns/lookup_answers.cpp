/*
 * Answers are grouped by sender address. An address already heard from any sender is ignored, so
 * it counts only toward the first sender that named it.
 */
#include "mdns/lookup_answers.hpp"

#include <algorithm>

namespace tarvo::net::mdns {

bool LookupAnswers::add(const boost::asio::ip::address& from, const std::vector<IpAddr>& addrs) {
  auto source = std::find_if(sources_.begin(), sources_.end(),
                             [&](const Source& s) { return s.from == from; });
  bool added = false;
  for (const auto& a : addrs) {
    if (knows(a)) continue;
    // A sender is recorded only once it names an unknown address. A new sender past kMaxSources
    // adds nothing, though known senders still can.
    if (source == sources_.end()) {
      if (sources_.size() >= kMaxSources) return false;
      source = sources_.insert(sources_.end(), Source{from, {}});
    }
    if (source->addrs.size() >= kMaxAddrsPerSource) break;
    source->addrs.push_back(a);
    added = true;
  }
  return added;
}

bool LookupAnswers::knows(const IpAddr& a) const {
  return std::any_of(sources_.begin(), sources_.end(), [&](const Source& s) {
    return std::find(s.addrs.begin(), s.addrs.end(), a) != s.addrs.end();
  });
}

std::vector<IpAddr> LookupAnswers::in_turn() const {
  std::vector<IpAddr> out;
  // Addresses come out round-robin: if A names a1 and a2 and B names b1, the result is a1, b1, a2.
  for (std::size_t i = 0; i < kMaxAddrsPerSource; ++i)
    for (const auto& s : sources_)
      if (i < s.addrs.size() && out.size() < kMaxAddrs) out.push_back(s.addrs[i]);
  return out;
}

}  // namespace tarvo::net::mdns
