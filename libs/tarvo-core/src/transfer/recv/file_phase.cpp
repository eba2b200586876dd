#include "transfer/recv/file_phase.hpp"

#include "protocol/frame.hpp"
#include "protocol/wire.hpp"
#include "tarvo/base/async/ending_with.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/log.hpp"
#include "transfer/recv/receive_file.hpp"
#include "transfer/recv/receiver_state.hpp"
#include "transfer/recv/stall_watch.hpp"

#include <atomic>

namespace tarvo::core {
namespace {

auto recv_log() { return base::logger("tarvo_core::transfer::recv"); }

// After the Accept only a Done may come on the control stream (a few bytes); whatever else comes,
// an Offer or a frame too long for a Done, is read no further. True for a Done.
inline constexpr std::uint32_t kMaxDoneBody = 64;

base::Task<base::Result<bool>> read_control_message(std::shared_ptr<net::RecvStream> recv) {
  auto reading = read_frame_length(*recv);
  TARVO_CO_TRY(length, co_await std::move(reading));
  if (length > kMaxDoneBody) co_return false;
  auto body = read_frame_body_bytes(*recv, length, {});
  TARVO_CO_TRY(bytes, co_await std::move(body));
  wire::Decoder d(*bytes);
  TARVO_CO_TRY(kind, base::context(d.variant(2), "decoding frame"));
  co_return kind == 1;
}

// Counts the handlers of one connection that are still running.
class Running {
 public:
  explicit Running(std::shared_ptr<std::atomic<std::size_t>> count) : count_(std::move(count)) { ++*count_; }
  Running(Running&& o) noexcept = default;
  ~Running() {
    if (count_) --*count_;
  }

 private:
  std::shared_ptr<std::atomic<std::size_t>> count_;
};

base::Task<base::Result<void>> handle_file_stream(net::BiStream stream, std::shared_ptr<ReceiveContext> ctx,
                                                  std::shared_ptr<Transfer> transfer,
                                                  std::shared_ptr<StallWatch> stalls, BatchSender batches,
                                                  [[maybe_unused]] Running running) {  // held to the end
  auto& [send, raw_recv] = stream;
  StallWatch::Watched watched(*stalls, raw_recv);
  CountingRecv<net::RecvStream> recv(raw_recv, watched);
  StreamBuffers buffers(BudgetLease(ctx->stream_budget, ctx->peer));
  auto receiving = receive_file(recv, send, std::move(ctx), std::move(transfer), &batches, &buffers);
  auto ended = co_await std::move(receiving);
  if (!ended.ok() && watched.stalled()) co_return stalls->stall_error();
  co_return std::move(ended);
}

// What the file phase waits for, one at a time: a new file stream, the end of the control
// stream, the user's cancel. Each comes from a task of its own that lives as long as the phase,
// through one channel: waiting on a race of the three instead, rebuilt for every stream, cancelled
// two waits per file, and with small files those cancellations were a third of the receiver's work.
struct NextStream {
  base::Result<net::BiStream> stream;
};
struct ControlEnded {
  base::Result<base::Result<bool>> message;  // outer: the reader task itself; inner: a Done or not
};
struct CancelledByUser {
  bool taken_over = false;  // not the user: a later connection of the transfer took over
};
using PhaseEvent = std::variant<NextStream, ControlEnded, CancelledByUser>;

base::Task<base::Result<void>> accept_streams(net::Connection conn, base::Sender<PhaseEvent> out) {
  for (;;) {
    auto stream = co_await conn.accept_bi();
    const bool failed = !stream.ok();
    PhaseEvent next{NextStream{std::move(stream)}};
    const bool sent = co_await out.send(std::move(next));
    if (!sent || failed) co_return base::Ok{};
  }
}

// The control reader runs in a set of its own, so that its failure as a task is seen too.
base::Task<base::Result<void>> forward_control(base::TaskSet<base::Result<bool>>& reader,
                                               base::Sender<PhaseEvent> out) {
  auto ended = co_await reader.join_next();
  PhaseEvent next{ControlEnded{ended ? std::move(*ended) : base::Error("no reader")}};
  (void)co_await out.send(std::move(next));
  co_return base::Ok{};
}

base::Task<base::Result<void>> watch_cancel(std::shared_ptr<Transfer> transfer, base::CancellationToken taken_over,
                                            base::Sender<PhaseEvent> out) {
  auto either = base::race(transfer->cancel().cancelled(), taken_over.cancelled());
  auto which = co_await std::move(either);
  PhaseEvent next{CancelledByUser{which.index() == 1}};
  (void)co_await out.send(std::move(next));
  co_return base::Ok{};
}

// Writes the files verified on this connection to the sidecar file when the phase ends without
// completing, so that a returning sender, or the program's next start, finds them. A failure is
// left alone: those files are verified again on resume.
base::Task<void> save_verified(ReceiveContext& ctx) {
  auto guard = co_await ctx.sidecar_mutex.lock();
  auto saving = base::spawn_blocking([&ctx] { return save_sidecar(ctx, base::Clock::now()); });
  (void)co_await std::move(saving);
}

}  // namespace

std::vector<std::uint32_t> missing_indices(const IndexSet& complete, std::uint32_t count) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < count; ++i)
    if (!complete.contains(i)) out.push_back(i);
  return out;
}

base::Task<void> await_sender_return(std::shared_ptr<Transfer> transfer, EventSender events,
                                     std::uint64_t interruption, base::Clock::duration wait) {
  auto waiting = base::race(base::sleep(wait), transfer->cancel().cancelled());
  auto ended = co_await std::move(waiting);
  if (transfer->status().kind != TransferStatus::Kind::waiting_for_peer) co_return;
  if (transfer->interruptions.load() != interruption) co_return;  // a newer wait is in force
  transfer->set_status(ended.index() == 0 ? TransferStatus::failed("sender did not come back")
                                          : TransferStatus::cancelled());
  co_await report_failed(events, *transfer);
}

namespace {

// The connection's own tasks: one handler per file stream, the control stream's reader, the
// sources of the phase's events, the store of small files and the watch for stalled streams.
struct PhaseTasks {
  explicit PhaseTasks(const base::Executor& ex) : handlers(ex), reader(ex), sources(ex), storer(ex), stalls(ex) {}
  base::TaskSet<base::Result<void>> handlers;
  base::TaskSet<base::Result<bool>> reader;
  base::TaskSet<base::Result<void>> sources;
  base::TaskSet<base::Result<void>> storer;
  base::TaskSet<base::Result<void>> stalls;
};

base::Task<base::Result<void>> file_phase(net::Connection conn, net::SendStream control_send,
                                          net::RecvStream control_recv, std::shared_ptr<Transfer> transfer,
                                          std::shared_ptr<ReceiveContext> ctx, EventSender events,
                                          TransferTimings timings, std::uint64_t receive,
                                          base::CancellationToken taken_over, base::TaskSet<void>& tasks,
                                          PhaseTasks& own) {
  auto& handlers = own.handlers;
  auto& reader = own.reader;
  // Held here as well as by the reader: dropping it when the reader ends would ask the sender to
  // stop, and the DoneAck still has to go out on the same stream.
  auto control = std::make_shared<net::RecvStream>(std::move(control_recv));
  reader.spawn(read_control_message(control));
  auto [event_tx, events_in] = base::make_channel<PhaseEvent>(8);
  auto& sources = own.sources;
  sources.spawn(accept_streams(conn, event_tx));
  sources.spawn(forward_control(reader, event_tx));
  sources.spawn(watch_cancel(transfer, taken_over, event_tx));
  event_tx.reset();

  // Small files are stored in batches, by one task for the whole connection.
  auto [batch_tx, batch_rx] = base::make_channel<BatchItem>(kMaxFileStreamsPerConnection);
  auto& storer = own.storer;
  storer.spawn(run_batches(std::move(batch_rx)));
  auto stalls = std::make_shared<StallWatch>(timings.stream_stall);
  own.stalls.spawn(StallWatch::run(stalls));

  auto running = std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<base::Error> interruption;
  bool done = false;
  while (!done && !interruption) {
    auto next = co_await events_in.recv();
    if (!next) {
      interruption = base::Error("connection closed: no more streams");
    } else if (auto* s = std::get_if<NextStream>(&*next)) {
      if (!s->stream.ok()) {
        interruption = base::Error::msg("connection closed: {}", s->stream.error().message());
        continue;
      }
      // A stream beyond what one connection may hold at once is refused: dropping its halves
      // resets it, and the sender tries the file again.
      if (running->load() >= kMaxFileStreamsPerConnection) continue;
      handlers.spawn(handle_file_stream(std::move(*s->stream), ctx, transfer, stalls, batch_tx,
                                        Running(running)));
    } else if (auto* c = std::get_if<ControlEnded>(&*next)) {
      if (!c->message.ok()) {
        interruption = base::Error::msg("control task: {}", c->message.error().message());
      } else if (!c->message->ok()) {
        interruption = base::Error::msg("control stream: {}", c->message->error().message());
      } else if (!**c->message) {
        interruption = base::Error("protocol error on control stream");
      } else {
        done = true;
      }
    } else if (std::get<CancelledByUser>(*next).taken_over) {
      interruption = base::Error("a later connection took the transfer over");
    } else {
      conn.close(kCloseCancelled.code, kCloseCancelled.reason);
      handlers.abort_all();
      co_await save_verified(*ctx);
      transfer->set_status(TransferStatus::cancelled());
      co_await report_failed(events, *transfer);
      co_return base::Ok{};
    }
  }

  if (done) {
    while (auto r = co_await handlers.join_next()) {
      if (!r->ok()) continue;  // aborted or crashed: dropped silently
      if (!(*r)->ok()) recv_log()->warn("file stream failed: {:#}", (*r)->error());
    }
    auto guard = co_await ctx->sidecar_mutex.lock();
    auto missing = missing_indices(ctx->sidecar.complete, ctx->manifest.file_count());
    const bool complete = missing.empty();
    const auto count = missing.size();
    ReceiverReply ack(DoneAck{complete, std::move(missing)});
    auto w = co_await write_frame(control_send, ack);
    if (!w.ok()) {
      guard.unlock();
      co_await save_verified(*ctx);
      transfer->set_status(TransferStatus::failed(w.error().message()));
      co_await report_failed(events, *transfer);
      co_return std::move(w).error();
    }
    if (complete) {
      auto removing = base::spawn_blocking([&ctx] {
        remove_sidecar(*ctx);
        return true;
      });
      (void)co_await std::move(removing);
      transfer->set_status(TransferStatus::completed());
      co_await report_completed(events, *transfer);
      co_return base::Ok{};
    }
    guard.unlock();
    interruption = base::Error::msg("sender finished but {} files are incomplete", count);
  }

  handlers.abort_all();
  co_await save_verified(*ctx);
  if (!transfer->is_finished() && transfer->receives.load() == receive) {
    auto generation = transfer->interruptions.fetch_add(1) + 1;
    transfer->set_status(TransferStatus::waiting_for_peer(
        fmt::format("{}; waiting for sender to reconnect", interruption->message())));
    offer_event(events, {Event::TransferProgress{transfer_snapshot(*transfer)}});
    tasks.spawn(await_sender_return(transfer, events, generation, timings.sender_return));
  }
  co_return base::Ok{};
}

}  // namespace

base::Task<base::Result<void>> run_file_phase(net::Connection conn, net::SendStream control_send,
                                              net::RecvStream control_recv,
                                              std::shared_ptr<Transfer> transfer,
                                              std::shared_ptr<ReceiveContext> ctx,
                                              EventSender events, TransferTimings timings,
                                              std::uint64_t receive, base::CancellationToken taken_over,
                                              base::TaskSet<void>& tasks) {
  // The connection's tasks end before the receive does, also when it is stopped.
  PhaseTasks own(co_await base::asio::this_coro::executor);
  auto phase = file_phase(std::move(conn), std::move(control_send), std::move(control_recv),
                          std::move(transfer), std::move(ctx), std::move(events), std::move(timings),
                          receive, std::move(taken_over), tasks, own);
  auto ended = base::ending_with(std::move(phase), own.handlers, own.reader, own.sources, own.storer, own.stalls);
  co_return co_await std::move(ended);
}

}  // namespace tarvo::core
