#pragma once
// The authenticated clients of the relay by endpoint id: one connection per id, a newer one
// replacing the older.

#include "fair_queue.hpp"

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/task.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvo::relay {

// One authenticated client as the others see it: the queue of datagrams waiting for it, and the
// signals that tell its session to go.
class Client : public std::enable_shared_from_this<Client> {
 public:
  using Clock = std::chrono::steady_clock;

  Client(const RawId& id, const Source& source, std::size_t queue_bytes, QueueBudget& budget)
      : id_(id), source_(source), queue_(queue_bytes, budget) {}

  const RawId& id() const { return id_; }
  // Where it connects from (its address, or its IPv6 /56).
  const Source& source() const { return source_; }
  FairQueue& queue() { return queue_; }

  // Tells the session to close with `reason`; the first reason counts.
  void kick(std::string reason);
  const base::CancellationToken& kicked() const { return kicked_; }
  std::string kick_reason() const;

  // How the session's socket is closed at once, run on `strand`, where the socket lives; set and
  // cleared there, before the socket goes.
  void set_closer(base::Executor strand, std::function<void()> close);
  // Closes the connection without the goodbye a kick waits to send: for a client that does not
  // take what is written to it.
  void close_now();

  // The writer marks the time it waits for the client to take a message.
  void writing(bool now_writing);
  // How long the current write has waited; zero while none does.
  Clock::duration write_waited(Clock::time_point now) const;

  // Remembers that a datagram of this client found nobody at `peer`; the writer sends the notice.
  void note_absent(const RawId& peer);
  std::vector<RawId> take_absent();

 private:
  static constexpr std::size_t kMaxAbsent = 64;
  RawId id_;
  Source source_;
  FairQueue queue_;
  base::CancellationToken kicked_;
  std::atomic<Clock::rep> writing_since_{0};  // 0 while no write waits
  mutable std::mutex mutex_;
  std::string kick_reason_;
  std::vector<RawId> absent_;
  base::Executor strand_;
  std::function<void()> close_;
};

class ClientRegistry {
 public:
  // Registers the client under its id; a client there before is kicked.
  void add(const std::shared_ptr<Client>& client);
  // Removes the client, unless a newer one has its id by now.
  void remove(const Client& client);
  std::shared_ptr<Client> find(const RawId& id) const;
  std::size_t size() const;
  std::vector<std::shared_ptr<Client>> all() const;
  // Kicks every client, and from now on every client added, with `reason`.
  void close(const std::string& reason);

 private:
  mutable std::mutex mutex_;
  std::unordered_map<RawId, std::shared_ptr<Client>, RawIdHash> clients_;
  std::optional<std::string> closed_;
};

}  // namespace tarvo::relay
