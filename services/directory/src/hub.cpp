/*
 * Tracks each device's open presence sockets in a map from device id to a list of sockets. An
 * entry exists only while its list is non-empty, so online() is a key lookup. add and remove
 * report the moves between having no sockets and having some.
 */
#include "hub.hpp"

#include <algorithm>

namespace tarvo::directory {

bool Hub::add(const std::string& device_id, std::shared_ptr<PushTarget> conn) {
  auto& list = conns_[device_id];
  list.push_back(std::move(conn));
  // A device that reconnects may leave sockets behind that are not yet seen to be gone: the
  // oldest makes room.
  if (list.size() > max_per_device_) {
    auto oldest = std::move(list.front());
    list.erase(list.begin());
    oldest->close();
  }
  // A list of size one means no other socket of this device was open before this one.
  return list.size() == 1;
}

bool Hub::remove(const std::string& device_id, const PushTarget* conn) {
  auto it = conns_.find(device_id);
  if (it == conns_.end()) return false;
  auto& list = it->second;
  auto before = list.size();
  // Sockets are matched by address, so the caller passes a plain pointer. An unknown pointer
  // leaves the list unchanged.
  std::erase_if(list, [&](const auto& c) { return c.get() == conn; });
  if (list.empty()) {
    conns_.erase(it);
    return before > 0;
  }
  return false;
}

bool Hub::online(const std::string& device_id) const { return conns_.contains(device_id); }

void Hub::push(const std::string& device_id, const std::string& text) {
  auto it = conns_.find(device_id);
  if (it == conns_.end()) return;
  for (const auto& c : it->second) c->push(text);
}

void Hub::close_device(const std::string& device_id) {
  auto it = conns_.find(device_id);
  if (it == conns_.end()) return;
  auto list = it->second;  // closing removes entries
  for (const auto& c : list) c->close();
}

void Hub::close_all() {
  // The map is copied because closing a socket can lead back to remove() while the loop runs. It
  // is then cleared, so no entry outlives the closing.
  auto all = conns_;
  for (const auto& [id, list] : all)
    for (const auto& c : list) c->close();
  conns_.clear();
}

}  // namespace tarvo::directory
