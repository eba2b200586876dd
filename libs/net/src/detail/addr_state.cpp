/*
 * set stores a new address under the mutex, bumps the version and wakes the waiters. It ignores
 * the call after close, and also when the value equals the current one, except for the very first
 * set (version 0). close marks the state closed and wakes the waiters.
 */
#include "detail/addr_state.hpp"

namespace tarvo::net::detail {

void AddrState::set(PeerAddr a) {
  std::lock_guard lock(mutex);
  if (closed || (version > 0 && a == addr)) return;
  addr = std::move(a);
  ++version;
  waiters.wake_all();
}

void AddrState::close() {
  std::lock_guard lock(mutex);
  closed = true;
  waiters.wake_all();
}

PeerAddr AddrState::get() {
  std::lock_guard lock(mutex);
  return addr;
}

}  // namespace tarvo::net::detail
