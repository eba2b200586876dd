/*
 * AddrWatcher and PathWatcher follow one pattern. Each keeps its shared state and the version that
 * state had when the watcher was made. current copies the value out, and updated hands the state
 * and that version to Watched's updated.
 */
#include "tarvo/net/addr_watcher.hpp"

#include "detail/addr_state.hpp"

namespace tarvo::net {

AddrWatcher::AddrWatcher(std::shared_ptr<detail::AddrState> s) : s_(std::move(s)), seen_(s_->version()) {}

PeerAddr AddrWatcher::current() const { return s_->get(); }

base::Task<bool> AddrWatcher::updated() { return detail::Watched<PeerAddr>::updated(s_, seen_); }

PathWatcher::PathWatcher(std::shared_ptr<detail::PathState> s) : s_(std::move(s)), seen_(s_->version()) {}

std::vector<PathInfo> PathWatcher::current() const { return s_->get(); }

base::Task<bool> PathWatcher::updated() { return detail::Watched<std::vector<PathInfo>>::updated(s_, seen_); }

}  // namespace tarvo::net
