#pragma once
// The endpoint's connections and how an incoming packet finds its own: by any connection id the
// connection is known by, or, for a short-header packet that may be a stateless reset, by the
// reset token in its last bytes that the connection's peer holds. Each connection's ids and tokens
// are kept beside it, so that forgetting it drops them all. A template over the connection, so
// that this bookkeeping is tested without ngtcp2 or sockets; the endpoint's is
// `ConnTable<ConnImpl>`. Runs on the endpoint's strand.

#include "detail/keyed_hash.hpp"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

namespace tarvo::net::detail {

using ResetToken = std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN>;

// The length of the connection ids the endpoint hands out: a short-header packet does not say how
// long its destination id is.
inline constexpr std::size_t kCidLen = 18;

template <class Conn>
class ConnTable {
 public:
  using Ptr = std::shared_ptr<Conn>;

  // A new connection, known by no id yet; a no-op once the table is closed.
  void add(const Ptr& c) {
    if (!closed_) entries_.try_emplace(c.get(), Entry{c, {}, {}});
  }

  // The connection is known by this id too. Like every change below, ignored for a connection
  // the table does not hold (one forgotten, or any once the table is closed).
  void add_cid(const Conn& c, std::span<const std::uint8_t> cid) {
    auto e = entries_.find(&c);
    if (e == entries_.end()) return;
    const CidKey k = CidKey::of(cid);
    e->second.cids.push_back(k);
    by_cid_[k] = e->second.conn;
  }

  // The connection no longer answers to this id.
  void retire_cid(const Conn& c, std::span<const std::uint8_t> cid) {
    const CidKey k = CidKey::of(cid);
    if (auto e = entries_.find(&c); e != entries_.end()) std::erase(e->second.cids, k);
    erase_if_held(by_cid_, k, c);
  }

  // The peer holds these reset tokens of the connection now, and no others.
  void set_reset_tokens(const Conn& c, const std::vector<ResetToken>& tokens) {
    auto e = entries_.find(&c);
    if (e == entries_.end() || e->second.tokens == tokens) return;
    for (const auto& t : e->second.tokens) erase_if_held(by_token_, t, c);
    for (const auto& t : tokens) by_token_[t] = e->second.conn;
    e->second.tokens = tokens;
  }

  // The connection an incoming packet with destination id `dcid` is for; null when none is.
  Ptr find(std::span<const std::uint8_t> dcid, std::span<const std::uint8_t> pkt) const {
    if (auto it = by_cid_.find(CidKey::of(dcid)); it != by_cid_.end()) return it->second;
    // A stateless reset carries no id of ours, whatever path it came by.
    const bool short_header = !pkt.empty() && (pkt[0] & 0x80) == 0;
    ResetToken token;
    if (!short_header || pkt.size() < token.size()) return nullptr;
    std::copy_n(pkt.end() - token.size(), token.size(), token.begin());
    if (auto it = by_token_.find(token); it != by_token_.end()) return it->second;
    return nullptr;
  }

  // Drops the connection with every id and token it is known by.
  void forget(const Conn& c) {
    auto e = entries_.find(&c);
    if (e == entries_.end()) return;
    for (const auto& k : e->second.cids) erase_if_held(by_cid_, k, c);
    for (const auto& t : e->second.tokens) erase_if_held(by_token_, t, c);
    entries_.erase(e);
  }

  // Ends the table: the connections it held, for the caller to close; nothing is added any more.
  std::vector<Ptr> close_all() {
    closed_ = true;
    auto out = all();
    entries_.clear();
    by_cid_.clear();
    by_token_.clear();
    return out;
  }

  // The connections as they are now, for a walk that may change the table.
  std::vector<Ptr> all() const {
    std::vector<Ptr> out;
    out.reserve(entries_.size());
    for (const auto& [conn, e] : entries_) out.push_back(e.conn);
    return out;
  }

  template <class Pred>
  bool any_of(Pred pred) const {
    return std::any_of(entries_.begin(), entries_.end(),
                       [&](const auto& kv) { return pred(*kv.second.conn); });
  }

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Ptr conn;
    std::vector<CidKey> cids;
    std::vector<ResetToken> tokens;
  };

  // A key may lead to another connection by now (tokens are the peers' choice and may repeat):
  // only the holder's entry goes.
  template <class Map, class Key>
  static void erase_if_held(Map& m, const Key& k, const Conn& c) {
    if (auto it = m.find(k); it != m.end() && it->second.get() == &c) m.erase(it);
  }

  std::unordered_map<const Conn*, Entry> entries_;
  std::unordered_map<CidKey, Ptr, CidHash> by_cid_;
  std::unordered_map<ResetToken, Ptr, ResetTokenHash> by_token_;
  bool closed_ = false;
};

}  // namespace tarvo::net::detail
