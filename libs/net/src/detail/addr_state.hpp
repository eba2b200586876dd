#pragma once
// The own address shared by the endpoint and its watchers.

#include "tarvo/base/async/waiters.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <cstdint>
#include <mutex>

namespace tarvo::net::detail {

struct AddrState {
  std::mutex mutex;
  PeerAddr addr;
  std::uint64_t version = 0;  // bumped on every change
  bool closed = false;
  base::detail::Waiters waiters;

  // Stores the address; wakes the watchers only when it differs.
  void set(PeerAddr a);
  void close();
  PeerAddr get();
};

}  // namespace tarvo::net::detail
