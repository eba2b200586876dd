#pragma once
// The receiving side of one incoming connection: the offer, its checks, the application's decision,
// the destination and the resume points, then the file phase.

#include "tarvo/core/transfer/protocol_state.hpp"
#include "tarvo/net/connection.hpp"

#include <memory>

namespace tarvo::core {

base::Task<base::Result<void>> receive_transfer(net::Connection conn, net::EndpointId peer,
                                                std::shared_ptr<ProtocolState> state);

}  // namespace tarvo::core
