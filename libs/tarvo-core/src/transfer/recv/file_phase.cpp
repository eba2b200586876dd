#include "transfer/recv/file_phase.hpp"

#include "protocol/frame.hpp"
#include "tarvo/base/async/ending_with.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/log.hpp"
#include "tarvo/core/protocol/wire.hpp"
#include "tarvo/core/transfer/recv/receiver_state.hpp"
#include "transfer/close_codes.hpp"
#include "transfer/recv/receive_file.hpp"
#include "transfer/recv/stall_watch.hpp"
#include "transfer/recv/store_failure.hpp"
#include "transfer/recv/unfinished_files.hpp"

#include <array>
#include <atomic>

namespace tarvo::core {
namespace {

auto recv_log() { return base::logger("tarvo_core::transfer::recv"); }

base::Task<base::Result<bool>> read_control_message(std::shared_ptr<net::RecvStream> recv) {
  auto reading = read_done(*recv);
  co_return co_await std::move(reading);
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
                                                  std::shared_ptr<StoreFailure> store_failure,
                                                  [[maybe_unused]] Running running) {  // held to the end
  base::Result<void> ended = base::Ok{};
  {
    auto& [send, raw_recv] = stream;
    StallWatch::Watched watched(*stalls, raw_recv);
    CountingRecv<net::RecvStream> recv(raw_recv, watched);
    StreamBuffers buffers(BudgetLease(ctx->stream_budget, ctx->peer));
    auto receiving = receive_file(recv, send, std::move(ctx), std::move(transfer), &batches, &buffers);
    ended = co_await std::move(receiving);
    if (!ended.ok() && watched.stalled()) co_return stalls->stall_error();
  }
  // This side could not store the file: no new attempt mends that, and the phase ends the receive.
  if (!ended.ok() && ended.error().is(base::ErrorKind::io)) store_failure->report(ended.error(), std::move(stream));
  co_return ended;
}

// What the file phase waits for, one at a time: a new file stream, the end of the control
// stream, the user's cancel, a file that could not be stored. Each comes from a task of its own
// that lives as long as the phase, through one channel: waiting on a race of them instead, rebuilt
// for every stream, cancelled two waits per file, and with small files those cancellations were a
// third of the receiver's work.
struct NextStream {
  base::Result<net::BiStream> stream;
};
struct ControlEnded {
  base::Result<base::Result<bool>> message;  // outer: the reader task itself; inner: a Done or not
};
struct CancelledByUser {
  bool taken_over = false;  // not the user: a later connection of the transfer took over
};
struct StoreFailed {};
using PhaseEvent = std::variant<NextStream, ControlEnded, CancelledByUser, StoreFailed>;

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

base::Task<base::Result<void>> watch_store_failure(std::shared_ptr<StoreFailure> failure,
                                                   base::Sender<PhaseEvent> out) {
  co_await failure->reported();
  PhaseEvent next{StoreFailed{}};
  (void)co_await out.send(std::move(next));
  co_return base::Ok{};
}

// Takes away what a receive that ends for good leaves unfinished.
base::Task<void> discard_unfinished(ReceiveContext& ctx) {
  auto guard = co_await ctx.sidecar_mutex.lock();
  auto discarding = base::spawn_blocking([&ctx] {
    discard_unfinished_files(ctx);
    return true;
  });
  (void)co_await std::move(discarding);
}

}  // namespace

base::Task<base::Result<bool>> read_done(net::RecvStream& recv) {
  // Any length is heard, so that a longer frame is told apart from a broken stream.
  auto reading = read_frame_length(recv, kMaxFrameBody);
  TARVO_CO_TRY(length, co_await std::move(reading));
  if (length > kMaxDoneBody) co_return false;
  std::array<std::uint8_t, kMaxDoneBody> body;
  auto into = std::span(body).first(length);
  TARVO_CO_CHECK(base::context(co_await recv.read_exact(into), "reading frame body"));
  wire::Decoder d(into);
  TARVO_CO_TRY(kind, base::context(d.variant(2), "decoding frame"));
  co_return kind == 1;
}

std::vector<std::uint32_t> missing_indices(const IndexSet& complete, std::uint32_t count) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < count; ++i)
    if (!complete.contains(i)) out.push_back(i);
  return out;
}

namespace {

base::Task<void> report_cancelled(Transfer& transfer, const EventSender& events, std::string by) {
  auto concluding = conclude_transfer(transfer, TransferStatus::cancelled(std::move(by)), events);
  (void)co_await std::move(concluding);
}

// What a receive that waits for its sender keeps: what its end takes away, noted from the context
// once nothing else uses it, and the context then let go.
base::Task<std::shared_ptr<UnfinishedFiles>> keep_unfinished(std::shared_ptr<ReceiveContext> ctx) {
  auto guard = co_await ctx->sidecar_mutex.lock();
  co_return std::make_shared<UnfinishedFiles>(unfinished_files(*ctx));
}

}  // namespace

base::Task<void> end_cancelled_receive(Transfer& transfer, ReceiveContext& ctx, const EventSender& events,
                                       std::string by) {
  co_await discard_unfinished(ctx);
  co_await report_cancelled(transfer, events, std::move(by));
}

base::Task<void> await_sender_return(std::shared_ptr<Transfer> transfer, std::shared_ptr<ReceiveContext> ctx,
                                     EventSender events, std::uint64_t interruption,
                                     base::Clock::duration wait) {
  auto keeping = keep_unfinished(std::move(ctx));
  auto unfinished = co_await std::move(keeping);
  auto waiting = base::race(base::sleep(wait), transfer->cancel().cancelled());
  auto ended = co_await std::move(waiting);
  if (transfer->status().kind != TransferStatus::Kind::waiting_for_peer) co_return;
  if (transfer->interruptions.load() != interruption) co_return;  // a newer wait is in force
  // The receive ends for good either way: what it left unfinished goes, unless a returning sender
  // took it up meanwhile.
  auto discarding = base::spawn_blocking([&unfinished] { return discard(*unfinished); });
  const bool discarded = co_await std::move(discarding);
  if (!discarded) co_return;
  if (ended.index() == 1) co_return co_await report_cancelled(*transfer, events, {});
  auto concluding =
      conclude_transfer(*transfer, TransferStatus::failed("sender did not come back"), events);
  (void)co_await std::move(concluding);
}

void wait_for_sender(const std::shared_ptr<Transfer>& transfer, const std::shared_ptr<ReceiveContext>& ctx,
                     const EventSender& events, const TransferTimings& timings, std::uint64_t receive,
                     base::TaskSet<void>& tasks, const base::Error& why) {
  if (transfer->is_finished() || transfer->receives.load() != receive) return;
  // The wait holds no place of the node's bound on manifests, and a returning sender's names are
  // chosen again, against what stands in the destination then.
  ctx->retired = true;
  ctx->manifest_lease = BudgetLease();
  auto generation = transfer->interruptions.fetch_add(1) + 1;
  transfer->set_status(
      TransferStatus::waiting_for_peer(fmt::format("{}; waiting for sender to reconnect", why.message())));
  offer_event(events, {Event::TransferProgress{transfer_snapshot(*transfer)}});
  tasks.spawn(await_sender_return(transfer, ctx, events, generation, timings.sender_return));
}

base::Task<std::optional<std::uint64_t>> await_sender_close(net::Connection& conn, const CloseCode& code,
                                                            std::string_view detail, base::Clock::duration wait) {
  auto closing = base::race(conn.closed(), base::sleep(wait));
  auto closed = co_await std::move(closing);
  std::optional<std::uint64_t> theirs;
  if (closed.index() == 0) {
    const auto& why = std::get<0>(closed);
    if (why.kind == net::CloseReason::Kind::application && why.by_peer) theirs = why.code;
  }
  close_transfer(conn, code, detail);
  co_return theirs;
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

// Ended, not just asked to: a file still being stored would come back after the clean-up.
base::Task<void> stop_storing(PhaseTasks& own) {
  auto handlers = own.handlers.shutdown();
  co_await std::move(handlers);
  auto storer = own.storer.shutdown();
  co_await std::move(storer);
}

// The receive cannot store the files: it ends for good, said on this side. The sender hears why
// in the close before its file streams are stopped, which it would take for a lost connection.
base::Task<void> end_store_failed(net::Connection& conn, Transfer& transfer, ReceiveContext& ctx,
                                  PathWatch& paths, const EventSender& events, std::uint64_t receive,
                                  const base::Error& error, PhaseTasks& own) {
  close_transfer(conn, kCloseFailed, store_failure_detail(error));
  co_await stop_storing(own);
  if (transfer.is_finished() || transfer.receives.load() != receive) co_return;
  co_await discard_unfinished(ctx);
  paths.settle();
  auto concluding = conclude_transfer(
      transfer, TransferStatus::failed(store_failure_reason(ctx.dest, error)), events);
  (void)co_await std::move(concluding);
}

base::Task<base::Result<void>> file_phase(net::Connection conn, net::SendStream control_send,
                                          net::RecvStream control_recv, std::shared_ptr<Transfer> transfer,
                                          std::shared_ptr<ReceiveContext> ctx, std::shared_ptr<PathWatch> paths,
                                          EventSender events, TransferTimings timings, std::uint64_t receive,
                                          base::CancellationToken taken_over, base::TaskSet<void>& tasks,
                                          PhaseTasks& own) {
  auto& handlers = own.handlers;
  auto& reader = own.reader;
  // Held here as well as by the reader: dropping it when the reader ends would ask the sender to
  // stop, and the DoneAck still has to go out on the same stream.
  auto control = std::make_shared<net::RecvStream>(std::move(control_recv));
  reader.spawn(read_control_message(control));
  auto store_failure = std::make_shared<StoreFailure>();
  auto [event_tx, events_in] = base::make_channel<PhaseEvent>(8);
  auto& sources = own.sources;
  sources.spawn(accept_streams(conn, event_tx));
  sources.spawn(forward_control(reader, event_tx));
  sources.spawn(watch_cancel(transfer, taken_over, event_tx));
  sources.spawn(watch_store_failure(store_failure, event_tx));
  event_tx.reset();

  // Small files are stored in batches, by one task for the whole connection.
  auto [batch_tx, batch_rx] = base::make_channel<BatchItem>(kMaxFileStreamsPerConnection);
  auto& storer = own.storer;
  storer.spawn(run_batches(std::move(batch_rx)));
  auto stalls = std::make_shared<StallWatch>(timings.stream_stall);
  own.stalls.spawn(StallWatch::run(stalls));

  auto running = std::make_shared<std::atomic<std::size_t>>(0);
  std::optional<base::Error> interruption;
  bool control_failed = false;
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
      handlers.spawn(handle_file_stream(std::move(*s->stream), ctx, transfer, stalls, batch_tx, store_failure,
                                        Running(running)));
    } else if (auto* c = std::get_if<ControlEnded>(&*next)) {
      control_failed = true;
      if (!c->message.ok()) {
        interruption = base::Error::msg("control task: {}", c->message.error().message());
      } else if (!c->message->ok()) {
        interruption = base::Error::msg("control stream: {}", c->message->error().message());
      } else if (!**c->message) {
        interruption = base::Error("protocol error on control stream");
      } else {
        control_failed = false;
        done = true;
      }
    } else if (std::holds_alternative<StoreFailed>(*next)) {
      co_await end_store_failed(conn, *transfer, *ctx, *paths, events, receive, *store_failure->error(),
                                own);
      co_return base::Ok{};
    } else if (std::get<CancelledByUser>(*next).taken_over) {
      interruption = base::Error("a later connection took the transfer over");
    } else {
      close_transfer(conn, kCloseCancelled);
      co_await stop_storing(own);
      paths->settle();
      co_await end_cancelled_receive(*transfer, *ctx, events);
      co_return base::Ok{};
    }
  }

  if (done) {
    while (auto r = co_await handlers.join_next()) {
      if (!r->ok()) continue;  // aborted or crashed: dropped silently
      if (!(*r)->ok()) recv_log()->warn("file stream failed: {:#}", (*r)->error());
    }
    if (auto failed = store_failure->error()) {
      co_await end_store_failed(conn, *transfer, *ctx, *paths, events, receive, *failed, own);
      co_return base::Ok{};
    }
    auto guard = co_await ctx->sidecar_mutex.lock();
    auto missing = ctx->record.read(
        [&](const Sidecar& s) { return missing_indices(s.complete, ctx->manifest.file_count()); });
    const bool complete = missing.empty();
    const auto count = missing.size();
    // Every file is in its place: the manifest's folders follow, the empty ones too.
    if (complete) {
      auto making = base::spawn_blocking([&ctx] {
        make_manifest_folders(*ctx);
        return true;
      });
      (void)co_await std::move(making);
    }
    ReceiverReply ack(DoneAck{complete, std::move(missing)});
    auto acked = co_await write_frame(control_send, ack);
    if (complete) {
      // Every file is verified: the receive is complete, whether or not the DoneAck reached the
      // sender. One that did not hear it is told so when it comes back.
      auto removing = base::spawn_blocking([&ctx] {
        remove_finished_record(*ctx);
        return true;
      });
      (void)co_await std::move(removing);
      paths->settle();
      transfer->completion_unconfirmed = true;
      auto concluding = conclude_transfer(*transfer, TransferStatus::completed(), events);
      (void)co_await std::move(concluding);
      guard.unlock();
      if (!acked.ok()) {
        close_transfer(conn, kCloseDone);
        co_return base::Ok{};
      }
      auto closing = await_sender_close(conn, kCloseDone, {}, timings.sender_close);
      if (co_await std::move(closing) == kCloseDone.code) transfer->completion_unconfirmed = false;
      co_return base::Ok{};
    }
    guard.unlock();
    interruption = acked.ok() ? base::Error::msg("sender finished but {} files are incomplete", count)
                              : std::move(acked).error();
  }

  // A sender that drops its control stream may be about to say why it left.
  if (control_failed && !conn.close_reason()) {
    auto closing = base::race(conn.closed(), base::sleep(timings.sender_close_grace));
    (void)co_await std::move(closing);
  }
  handlers.abort_all();
  if (peer_closed_with(conn, kCloseCancelled)) {
    co_await stop_storing(own);
    paths->settle();
    if (!transfer->is_finished() && transfer->receives.load() == receive)
      co_await end_cancelled_receive(*transfer, *ctx, events, "cancelled by the sender");
    co_return base::Ok{};
  }
  if (auto failed = peer_closed_with(conn, kCloseFailed)) {
    co_await stop_storing(own);
    paths->settle();
    if (!transfer->is_finished() && transfer->receives.load() == receive) {
      co_await discard_unfinished(*ctx);
      auto outcome = TransferStatus::failed(failed->empty() ? "the sender failed" : *failed);
      auto concluding = conclude_transfer(*transfer, std::move(outcome), events);
      (void)co_await std::move(concluding);
    }
    co_return base::Ok{};
  }
  // This connection is given up; the sender dials again and the transfer waits for it.
  close_transfer(conn, kCloseRetry);
  wait_for_sender(transfer, ctx, events, timings, receive, tasks, *interruption);
  co_return base::Ok{};
}

}  // namespace

base::Task<base::Result<void>> run_file_phase(net::Connection conn, net::SendStream control_send,
                                              net::RecvStream control_recv,
                                              std::shared_ptr<Transfer> transfer,
                                              std::shared_ptr<ReceiveContext> ctx,
                                              std::shared_ptr<PathWatch> paths,
                                              EventSender events, TransferTimings timings,
                                              std::uint64_t receive, base::CancellationToken taken_over,
                                              base::TaskSet<void>& tasks) {
  // The connection's tasks end before the receive does, also when it is stopped.
  PhaseTasks own(co_await base::asio::this_coro::executor);
  auto phase = file_phase(std::move(conn), std::move(control_send), std::move(control_recv),
                          std::move(transfer), std::move(ctx), std::move(paths), std::move(events),
                          std::move(timings), receive, std::move(taken_over), tasks, own);
  auto ended = base::ending_with(std::move(phase), own.handlers, own.reader, own.sources, own.storer, own.stalls);
  co_return co_await std::move(ended);
}

}  // namespace tarvo::core
