#pragma once
// How many connections the relay holds at once, in total and per source address, and how many of
// them have not proven a key yet (each of those costs a socket and a handshake for up to the
// proof's time limit). A connection past a cap is closed at once. From any thread.

#include <boost/asio/ip/address.hpp>

#include <cstddef>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace tarvo::relay {

struct ConnectionLimits {
  std::size_t total = 16384;
  std::size_t per_addr = 64;
  std::size_t unproven = 1024;
  std::size_t unproven_per_addr = 16;
};

class ConnectionCaps {
 public:
  using Address = boost::asio::ip::address;

  explicit ConnectionCaps(ConnectionLimits limits) : limits_(limits) {}

  // A held place; it counts as unproven until `proven`, and is given back when dropped.
  class Place {
   public:
    Place(Place&& o) noexcept;
    Place& operator=(Place&&) = delete;
    ~Place();
    void proven();

   private:
    friend class ConnectionCaps;
    Place(ConnectionCaps* caps, Address addr) : caps_(caps), addr_(std::move(addr)) {}
    ConnectionCaps* caps_;
    Address addr_;
    bool proven_ = false;
  };

  // A place for a new connection from `from`; none when a cap is reached.
  std::optional<Place> admit(const Address& from);

 private:
  struct Counts {
    std::size_t all = 0, unproven = 0;
  };
  void release(const Address& from, bool proven);
  void mark_proven(const Address& from);

  ConnectionLimits limits_;
  std::mutex mutex_;
  Counts total_;
  std::unordered_map<Address, Counts> by_addr_;
};

}  // namespace tarvo::relay
