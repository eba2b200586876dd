#pragma once
// One outgoing transfer from its start to a final status: dial, offer, wait for the answer, send
// the files with parallel workers, Done and DoneAck; after an interruption wait, dial again and
// resume from what the receiver reports.

#include "tarvo/core/transfer/protocol_state.hpp"
#include "tarvo/net/endpoint.hpp"
#include "transfer/send/send_job.hpp"
#include "transfer/send/send_plan.hpp"
#include "transfer/state/path_watch.hpp"

#include <memory>

namespace tarvo::core {

struct SendTask {
  std::shared_ptr<const SendPlan> plan;
  net::Endpoint endpoint;
  std::shared_ptr<Transfer> transfer;
  EventSender events;
  net::PeerAddr peer;
  std::uint64_t parallel_files = kParallelFiles;
  TransferTimings timings;
  // Where the path watch of each connection runs.
  std::shared_ptr<base::TaskSet<void>> tasks;
};

void spawn_send_task(base::TaskSet<void>& owner, SendTask task);
base::Task<void> send_transfer(SendTask task);

// One exchange on an open connection; after `stall` without progress the transfer says it waits
// for the receiver. `paths`, when given, is the connection's path watch, which starts counting
// relayed bytes anew once the receiver's resume points are stored.
base::Task<SendOutcome> send_on_connection(net::Connection conn, std::shared_ptr<Transfer> transfer,
                                           std::shared_ptr<const SendPlan> plan,
                                           std::uint64_t parallel_files,
                                           base::Clock::duration stall, PathWatch* paths = nullptr);

// Waits the pause for n attempts, or less when the transfer is woken or cancelled.
base::Task<void> backoff_wait(const Transfer& transfer, std::uint32_t n, const TransferTimings& timings);

}  // namespace tarvo::core
