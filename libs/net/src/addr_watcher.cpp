#include "tarvo/net/addr_watcher.hpp"

#include "detail/addr_state.hpp"

namespace tarvo::net {

AddrWatcher::AddrWatcher(std::shared_ptr<detail::AddrState> s) : s_(std::move(s)) {
  std::lock_guard lock(s_->mutex);
  seen_ = s_->version;
}

PeerAddr AddrWatcher::current() const { return s_->get(); }

base::Task<bool> AddrWatcher::updated() {
  auto s = s_;
  for (;;) {
    {
      std::lock_guard lock(s->mutex);
      if (s->version != seen_) {
        seen_ = s->version;
        co_return true;
      }
      if (s->closed) co_return false;
    }
    co_await s->waiters.park(s, s->mutex, [&] { return s->version != seen_ || s->closed; });
  }
}

}  // namespace tarvo::net
