#include "transfer/recv/file_phase.hpp"

#include "protocol/frame.hpp"
#include "tarvo/base/async/ending_with.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/core/protocol/wire.hpp"
#include "tarvo/core/transfer/recv/receiver_state.hpp"
#include "transfer/recv/receive_endings.hpp"
#include "transfer/recv/receive_file.hpp"
#include "transfer/recv/stall_watch.hpp"

#include <array>
#include <atomic>

namespace tarvo::core {
namespace {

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

// What ends the phase, if the event does: the end of the control stream, a cancel, a file that
// could not be stored, the connection's loss.
std::optional<PhaseEnd> phase_end_of(PhaseEvent& event, const StoreFailure& store_failure) {
  if (auto* s = std::get_if<NextStream>(&event)) {
    if (s->stream.ok()) return std::nullopt;
    return Interrupted{base::Error::msg("connection closed: {}", s->stream.error().message())};
  }
  if (auto* c = std::get_if<ControlEnded>(&event)) {
    if (!c->message.ok())
      return Interrupted{base::Error::msg("control task: {}", c->message.error().message()), true};
    if (!c->message->ok())
      return Interrupted{base::Error::msg("control stream: {}", c->message->error().message()),
                         true};
    if (!**c->message) return Interrupted{base::Error("protocol error on control stream"), true};
    return SenderDone{};
  }
  if (std::holds_alternative<StoreFailed>(event)) return CannotStore{*store_failure.error()};
  if (std::get<CancelledByUser>(event).taken_over)
    return Interrupted{base::Error("a later connection took the transfer over")};
  return CancelledHere{};
}

// Hands every new file stream to a handler of its own until something ends the phase.
base::Task<PhaseEnd> handle_streams(FilePhase& phase, base::Receiver<PhaseEvent>& events_in,
                                    const BatchSender& batches,
                                    const std::shared_ptr<StallWatch>& stalls) {
  auto running = std::make_shared<std::atomic<std::size_t>>(0);
  for (;;) {
    auto next = co_await events_in.recv();
    if (!next) co_return Interrupted{base::Error("connection closed: no more streams")};
    if (auto end = phase_end_of(*next, *phase.store_failure)) co_return std::move(*end);
    // A stream beyond what one connection may hold at once is refused: dropping its halves
    // resets it, and the sender tries the file again.
    if (running->load() >= kMaxFileStreamsPerConnection) continue;
    auto& stream = *std::get<NextStream>(*next).stream;
    phase.own.handlers.spawn(handle_file_stream(std::move(stream), phase.receive.ctx,
                                                phase.receive.turn.shared(), stalls, batches,
                                                phase.store_failure, Running(running)));
  }
}

base::Task<base::Result<void>> file_phase(AcceptedReceive receive, const ProtocolState& state,
                                          PhaseTasks& own) {
  FilePhase phase{std::move(receive), state, own};
  // Held here as well as by the reader: dropping it when the reader ends would ask the sender to
  // stop, and the DoneAck still has to go out on the same stream.
  auto control = std::make_shared<net::RecvStream>(std::move(phase.receive.control_recv));
  own.reader.spawn(read_control_message(control));
  auto [event_tx, events_in] = base::make_channel<PhaseEvent>(8);
  own.sources.spawn(accept_streams(phase.receive.conn, event_tx));
  own.sources.spawn(forward_control(own.reader, event_tx));
  own.sources.spawn(watch_cancel(phase.receive.turn.shared(), phase.receive.taken_over, event_tx));
  own.sources.spawn(watch_store_failure(phase.store_failure, event_tx));
  event_tx.reset();

  // Small files are stored in batches, by one task for the whole connection.
  auto [batch_tx, batch_rx] = base::make_channel<BatchItem>(kMaxFileStreamsPerConnection);
  own.storer.spawn(run_batches(std::move(batch_rx)));
  auto stalls = std::make_shared<StallWatch>(phase.node.timings.stream_stall);
  own.stalls.spawn(StallWatch::run(stalls));

  auto handling = handle_streams(phase, events_in, batch_tx, stalls);
  auto end = co_await std::move(handling);
  auto ending = end_file_phase(phase, std::move(end));
  co_await std::move(ending);
  co_return base::Ok{};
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

base::Task<base::Result<void>> run_file_phase(AcceptedReceive receive, const ProtocolState& state) {
  // The connection's tasks end before the receive does, also when it is stopped.
  PhaseTasks own(co_await base::asio::this_coro::executor);
  auto running = file_phase(std::move(receive), state, own);
  auto ended = base::ending_with(std::move(running), own.handlers, own.reader, own.sources,
                                 own.storer, own.stalls);
  co_return co_await std::move(ended);
}

}  // namespace tarvo::core
