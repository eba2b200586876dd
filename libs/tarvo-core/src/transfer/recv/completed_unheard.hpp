#pragma once
// A completed receive whose sender may not have heard so, offered again by that sender: it is told
// that every file is here, and nothing is received or reported again.

#include "tarvo/core/transfer/protocol_state.hpp"
#include "tarvo/net/connection.hpp"
#include "transfer/recv/offer_answer.hpp"

#include <memory>

namespace tarvo::core {

bool completed_unheard(const std::shared_ptr<Transfer>& t, const net::EndpointId& peer);

// An Accept with every file complete, and the DoneAck to its Done. The offer keeps its place among
// the open ones until its Done, which has the offer's time to come; its manifest and frame go once
// the Accept is made.
base::Task<base::Result<void>> confirm_completed(net::Connection& conn, net::SendStream& send,
                                                 net::RecvStream& recv, HeldOffer held,
                                                 Transfer& transfer,
                                                 const TransferTimings& timings);

}  // namespace tarvo::core
