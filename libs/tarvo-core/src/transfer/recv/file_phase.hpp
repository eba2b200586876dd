#pragma once
// The receive after Accept: file streams to their handlers until Done, the user's cancel, a file
// that cannot be stored or the connection's loss ends the phase; each of those endings is in
// receive_endings.hpp.

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/core/transfer/protocol_state.hpp"
#include "tarvo/net/connection.hpp"
#include "transfer/recv/receive_context.hpp"
#include "transfer/recv/receive_turn.hpp"
#include "transfer/state/path_watch.hpp"

#include <memory>

namespace tarvo::core {

// An accepted offer's receive on its connection, from the Accept on.
struct AcceptedReceive {
  net::Connection conn;
  net::SendStream control_send;
  net::RecvStream control_recv;
  ReceiveTurn turn;
  std::shared_ptr<ReceiveContext> ctx;
  // The connection's path watch, settled before the transfer's end is told.
  std::shared_ptr<PathWatch> paths;
  // Fires once a later connection of the transfer takes the context over.
  base::CancellationToken taken_over;
};

// An interrupted receive's wait for its sender goes to the node's tasks (`state.tasks`), which
// stop it at shutdown. `state` outlives the phase.
base::Task<base::Result<void>> run_file_phase(AcceptedReceive receive, const ProtocolState& state);

// The sender's next message on the control stream once its offer was answered: true for a Done.
// Only a Done may come there (a few bytes); whatever else comes, an Offer or any frame too long for
// a Done, is read no further.
base::Task<base::Result<bool>> read_done(net::RecvStream& recv);

}  // namespace tarvo::core
