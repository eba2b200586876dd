/*
 * Tracks the relay's clients by id and the state other sessions touch on each. A Client guards its
 * kick reason, absent peers and closer with one mutex, and a kick cancels its token and wakes its
 * queue for the writer. The registry keeps one client per id, kicks the replaced one outside its
 * own lock, and remembers a close reason so that clients added later are kicked too.
 */
#include "client_registry.hpp"

#include <boost/asio/post.hpp>

#include <algorithm>

namespace tarvo::relay {

// Only the first reason is kept; clearing the queue, cancelling and waking happen after the lock
// is released.
void Client::kick(std::string reason) {
  {
    std::lock_guard lock(mutex_);
    if (kick_reason_.empty()) kick_reason_ = std::move(reason);
  }
  queue_.clear(true);
  kicked_.cancel();
  queue_.wake();  // the writer waits on the queue
}

std::string Client::kick_reason() const {
  std::lock_guard lock(mutex_);
  return kick_reason_;
}

void Client::set_closer(base::Executor strand, std::function<void()> close) {
  std::lock_guard lock(mutex_);
  strand_ = std::move(strand);
  close_ = std::move(close);
}

// post never runs the handler inline, so holding mutex_ here cannot deadlock; close_ is read again
// on the strand, where it may have been cleared in between.
void Client::close_now() {
  std::lock_guard lock(mutex_);
  if (!close_) return;
  boost::asio::post(strand_, [self = shared_from_this()] {
    std::function<void()> close;
    {
      std::lock_guard guard(self->mutex_);
      close = self->close_;
    }
    // On the strand, where the closer is cleared: still set, the socket is still there.
    if (close) close();
  });
}

void Client::writing(bool now_writing) {
  // The value is at least 1, so a real start never reads as the 0 that means no write is waiting.
  writing_since_.store(
      now_writing ? std::max<Clock::rep>(1, Clock::now().time_since_epoch().count()) : 0,
      std::memory_order_relaxed);
}

Client::Clock::duration Client::write_waited(Clock::time_point now) const {
  const Clock::rep since = writing_since_.load(std::memory_order_relaxed);
  return since == 0 ? Clock::duration::zero() : now - Clock::time_point(Clock::duration(since));
}

void Client::note_absent(const RawId& peer) {
  {
    std::lock_guard lock(mutex_);
    // Past 64 peers, or for a peer already listed, the notice is dropped.
    if (absent_.size() >= kMaxAbsent || std::find(absent_.begin(), absent_.end(), peer) != absent_.end())
      return;
    absent_.push_back(peer);
  }
  queue_.wake();
}

std::vector<RawId> Client::take_absent() {
  std::lock_guard lock(mutex_);
  return std::exchange(absent_, {});
}

void ClientRegistry::add(const std::shared_ptr<Client>& client) {
  std::shared_ptr<Client> older;
  std::optional<std::string> closed;
  {
    std::lock_guard lock(mutex_);
    auto& slot = clients_[client->id()];
    older = std::exchange(slot, client);
    closed = closed_;
  }
  if (older) older->kick("replaced by a newer connection with this endpoint id");
  if (closed) client->kick(*closed);
}

void ClientRegistry::remove(const Client& client) {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(client.id());
  // Matching by address keeps a newer client that has replaced this one under the same id.
  if (it != clients_.end() && it->second.get() == &client) clients_.erase(it);
}

std::shared_ptr<Client> ClientRegistry::find(const RawId& id) const {
  std::lock_guard lock(mutex_);
  auto it = clients_.find(id);
  return it == clients_.end() ? nullptr : it->second;
}

std::size_t ClientRegistry::size() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

std::vector<std::shared_ptr<Client>> ClientRegistry::all() const {
  std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<Client>> out;
  out.reserve(clients_.size());
  for (const auto& [id, c] : clients_) out.push_back(c);
  return out;
}

void ClientRegistry::close(const std::string& reason) {
  {
    // closed_ is set before the snapshot is taken, so an add lands either in all() or on closed_,
    // and no client escapes the kick.
    std::lock_guard lock(mutex_);
    closed_ = reason;
  }
  for (auto& c : all()) c->kick(reason);
}

}  // namespace tarvo::relay
