#pragma once

#include <string_view>

namespace tarvo::net {

// "localhost" or a loopback IP address literal: the only hosts plain http and ws may reach.
bool is_loopback_host(std::string_view host);

}  // namespace tarvo::net
