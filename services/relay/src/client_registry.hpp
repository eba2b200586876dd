#pragma once
// The authenticated clients of the relay by endpoint id: one connection per id, a newer one
// replacing the older.

#include "fair_queue.hpp"

#include "tarvo/base/async/cancel.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvo::relay {

// One authenticated client as the others see it: the queue of datagrams waiting for it, and the
// signal that tells its session to go.
class Client {
 public:
  Client(const RawId& id, std::size_t queue_bytes, QueueBudget& budget) : id_(id), queue_(queue_bytes, budget) {}

  const RawId& id() const { return id_; }
  FairQueue& queue() { return queue_; }

  // Tells the session to close with `reason`; the first reason counts.
  void kick(std::string reason);
  const base::CancellationToken& kicked() const { return kicked_; }
  std::string kick_reason() const;

  // Remembers that a datagram of this client found nobody at `peer`; the writer sends the notice.
  void note_absent(const RawId& peer);
  std::vector<RawId> take_absent();

 private:
  static constexpr std::size_t kMaxAbsent = 64;
  RawId id_;
  FairQueue queue_;
  base::CancellationToken kicked_;
  mutable std::mutex mutex_;
  std::string kick_reason_;
  std::vector<RawId> absent_;
};

class ClientRegistry {
 public:
  // Registers the client under its id; a client there before is kicked.
  void add(const std::shared_ptr<Client>& client);
  // Removes the client, unless a newer one has its id by now.
  void remove(const Client& client);
  std::shared_ptr<Client> find(const RawId& id) const;
  std::size_t size() const;
  // Kicks every client, and from now on every client added, with `reason`.
  void close(const std::string& reason);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<RawId, std::shared_ptr<Client>, RawIdHash> clients_;
  std::optional<std::string> closed_;
};

}  // namespace tarvo::relay
