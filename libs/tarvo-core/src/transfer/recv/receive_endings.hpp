#pragma once
// How a connection's file phase ends: the sender's Done (every file here, or some missing), the
// user's cancel, a file this side cannot store, or the connection's loss, after which the sender
// may have said in its close that it cancelled or failed, or else the transfer waits for it to
// come back. An ending that closes the connection does so before it stops the file handlers and
// lets go of the streams: the sender hears the close code before it sees its streams break.

#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/core/transfer/protocol_state.hpp"
#include "transfer/recv/file_phase.hpp"
#include "transfer/recv/receive_context.hpp"
#include "transfer/recv/receive_turn.hpp"
#include "transfer/recv/store_failure.hpp"

#include <memory>
#include <variant>

namespace tarvo::core {

// The connection's own tasks: one handler per file stream, the control stream's reader, the
// sources of the phase's events, the store of small files and the watch for stalled streams.
struct PhaseTasks {
  explicit PhaseTasks(const base::Executor& ex)
      : handlers(ex), reader(ex), sources(ex), storer(ex), stalls(ex) {}
  base::TaskSet<base::Result<void>> handlers;
  base::TaskSet<base::Result<bool>> reader;
  base::TaskSet<base::Result<void>> sources;
  base::TaskSet<base::Result<void>> storer;
  base::TaskSet<base::Result<void>> stalls;
};

// A connection's file phase as its endings see it.
struct FilePhase {
  AcceptedReceive receive;
  const ProtocolState& node;
  PhaseTasks& own;
  // The first file of the connection that could not be stored.
  std::shared_ptr<StoreFailure> store_failure = std::make_shared<StoreFailure>();
};

// What ended the phase's stream handling.
struct SenderDone {};
struct CancelledHere {};
struct CannotStore {
  base::Error error;
};
struct Interrupted {
  base::Error why;
  bool control_failed = false;  // the control stream broke: the sender's close may be on its way
};
using PhaseEnd = std::variant<SenderDone, CancelledHere, CannotStore, Interrupted>;

base::Task<void> end_file_phase(FilePhase& phase, PhaseEnd end);

// The receive lost its sender (`why`): unless the transfer has ended or a later offer of it was
// accepted, it waits for the sender to come back, and fails when it does not. The context is
// retired and its manifest's room given back: a returning sender gets a context of its own.
void wait_for_sender(const ReceiveTurn& turn, const std::shared_ptr<ReceiveContext>& ctx,
                     const ProtocolState& state, const base::Error& why);

// The wait: once it is over, or at the user's cancel, the receive ends for good unless a later
// offer of the transfer was accepted meanwhile, and what it left unfinished goes, unless a
// returning sender took it up. Of the context it keeps only what that needs.
base::Task<void> await_sender_return(ReceiveTurn turn, std::shared_ptr<ReceiveContext> ctx,
                                     EventSender events, base::Clock::duration wait);

}  // namespace tarvo::core
