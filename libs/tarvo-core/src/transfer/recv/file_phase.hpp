#pragma once
// The receive after Accept: file streams to their handlers, Done and DoneAck, completion,
// cancellation, and the wait for a sender that vanished.

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/net/connection.hpp"
#include "transfer/protocol_state.hpp"
#include "transfer/recv/receive_context.hpp"

#include <memory>
#include <set>
#include <vector>

namespace tarvo::core {

// An interrupted receive's wait for its sender goes to `tasks`, the node's, which stops it at shutdown.
base::Task<base::Result<void>> run_file_phase(net::Connection conn, net::SendStream control_send,
                                              net::RecvStream control_recv,
                                              std::shared_ptr<Transfer> transfer,
                                              std::shared_ptr<ReceiveContext> ctx,
                                              EventSender events, TransferTimings timings,
                                              std::uint64_t receive, base::CancellationToken taken_over,
                                              base::TaskSet<void>& tasks);

std::vector<std::uint32_t> missing_indices(const IndexSet& complete, std::uint32_t count);

// Fails the transfer when it still waits for its sender after the wait, unless a later
// interruption started a newer wait. The user's cancel ends the wait at once.
base::Task<void> await_sender_return(std::shared_ptr<Transfer> transfer, EventSender events,
                                     std::uint64_t interruption, base::Clock::duration wait);

}  // namespace tarvo::core
