/*
 * Calls network_change on the endpoint the node returns, awaiting nothing.
 */
#include "commands/network_change.hpp"

namespace tarvo::desktop {

base::Task<void> notify_network_change(const core::Node& node) {
  net::Endpoint endpoint = node.endpoint();
  endpoint.network_change();
  co_return;
}

}  // namespace tarvo::desktop
