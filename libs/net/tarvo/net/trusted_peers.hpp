#pragma once
// The peers that the application trusts (its own devices and its contacts' devices), as it last
// told them. Keys cost nothing, so what a stranger may hold of this device is bounded apart from
// what these peers need; the endpoint and the receive side read it, the application replaces it.

#include "tarvo/net/endpoint_id.hpp"

#include <mutex>
#include <vector>

namespace tarvo::net {

class TrustedPeers {
 public:
  // The whole set as it is now; any id given before and not now is no longer trusted.
  void replace(std::vector<EndpointId> ids);
  bool contains(const EndpointId& id) const;

 private:
  mutable std::mutex mutex_;
  std::vector<EndpointId> sorted_;
};

}  // namespace tarvo::net
