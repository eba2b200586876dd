#pragma once
// The open presence sockets by device. The service runs on one thread, so the hub needs no lock.

#include "service_limits.hpp"

#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tarvo::directory {

class PushTarget {
 public:
  virtual ~PushTarget() = default;
  // Queues one text message; never waits.
  virtual void push(std::string text) = 0;
  virtual void close() = 0;
};

class Hub {
 public:
  explicit Hub(std::size_t max_per_device = limit::kSocketsPerDevice)
      : max_per_device_(max_per_device) {}

  // True when the device has just come online. Past the limit the device's oldest socket closes.
  bool add(const std::string& device_id, std::shared_ptr<PushTarget> conn);
  // True when the device has just gone offline.
  bool remove(const std::string& device_id, const PushTarget* conn);
  bool online(const std::string& device_id) const;
  void push(const std::string& device_id, const std::string& text);
  // Closes every socket of the device (it was deleted or signed out).
  void close_device(const std::string& device_id);
  void close_all();

 private:
  std::size_t max_per_device_;
  std::map<std::string, std::vector<std::shared_ptr<PushTarget>>> conns_;
};

}  // namespace tarvo::directory
