#pragma once
// The receive after Accept: file streams to their handlers, Done and DoneAck, completion,
// cancellation on either side, a failure to store, and the wait for a sender that vanished.

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/core/transfer/protocol_state.hpp"
#include "tarvo/net/connection.hpp"
#include "transfer/recv/receive_context.hpp"
#include "transfer/state/path_watch.hpp"

#include <memory>
#include <set>
#include <vector>

namespace tarvo::core {

// An interrupted receive's wait for its sender goes to `tasks`, the node's, which stops it at
// shutdown. `paths` is the connection's path watch, settled before the transfer's end is told.
base::Task<base::Result<void>> run_file_phase(net::Connection conn, net::SendStream control_send,
                                              net::RecvStream control_recv,
                                              std::shared_ptr<Transfer> transfer,
                                              std::shared_ptr<ReceiveContext> ctx,
                                              std::shared_ptr<PathWatch> paths,
                                              EventSender events, TransferTimings timings,
                                              std::uint64_t receive, base::CancellationToken taken_over,
                                              base::TaskSet<void>& tasks);

// The sender's next message on the control stream once its offer was answered: true for a Done.
// Only a Done may come there (a few bytes); whatever else comes, an Offer or any frame too long for
// a Done, is read no further.
base::Task<base::Result<bool>> read_done(net::RecvStream& recv);

std::vector<std::uint32_t> missing_indices(const IndexSet& complete, std::uint32_t count);

// Fails the transfer when it still waits for its sender after the wait, unless a later
// interruption started a newer wait. The user's cancel ends the wait at once and takes away what
// was not received whole. Of the context it keeps only the list of those files.
base::Task<void> await_sender_return(std::shared_ptr<Transfer> transfer, std::shared_ptr<ReceiveContext> ctx,
                                     EventSender events, std::uint64_t interruption,
                                     base::Clock::duration wait);

// The receive lost its sender (`why`): unless the transfer has ended or a later connection took it
// over, it waits for the sender to come back, and fails when it does not. The context is retired
// and its manifest's room given back: a returning sender gets a context of its own.
void wait_for_sender(const std::shared_ptr<Transfer>& transfer, const std::shared_ptr<ReceiveContext>& ctx,
                     const EventSender& events, const TransferTimings& timings, std::uint64_t receive,
                     base::TaskSet<void>& tasks, const base::Error& why);

// Ends a cancelled receive: what was not received whole is taken away with the resume record, and
// the transfer is Cancelled (`by` says who, when it was the sender) and reported.
base::Task<void> end_cancelled_receive(Transfer& transfer, ReceiveContext& ctx, const EventSender& events,
                                       std::string by = {});

// After this side's last word on the connection: waits, at most `wait`, for the sender to close,
// and closes with `code` itself then. The close code the sender gave, when it gave one.
base::Task<std::optional<std::uint64_t>> await_sender_close(net::Connection& conn, const CloseCode& code,
                                                            std::string_view detail, base::Clock::duration wait);

}  // namespace tarvo::core
