/*
 * Reads the node's event channel in one loop. For each event, the user-facing and directory work
 * runs first, then the event goes to every window as JSON and the tray is updated. Last, either
 * the transfer list or the full state is emitted. Directory requests started here are spawned on
 * engine->tasks and never awaited. Transfer reports are sent only when engine->reported.record
 * accepts a key built from the transfer id and status text.
 */
#include "tarvo/desktop/engine/event_pump.hpp"

#include "engine/engine_log.hpp"
#include "engine/size_text.hpp"
#include "tarvo/desktop/engine/addr_publication.hpp"
#include "tarvo/desktop/engine/lookups.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"
#include "tarvo/desktop/engine/tray_status.hpp"

#include <fmt/format.h>

namespace tarvo::desktop {

namespace {

using core::Event;
using Kind = core::TransferStatus::Kind;

// The user-facing and directory work of one event. Nothing here waits: the requests run as tasks
// of their own, so that a slow directory never holds back later events.
void handle(const std::shared_ptr<Engine>& engine, const Event& event) {
  // Event kinds that match no branch do nothing.
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, Event::AddrChanged>) {
          // Address changes are published only while signed in. Each one spawns its own
          // publication, and AddrPublication sends only the newest waiting address.
          if (engine->settings.signed_in()) engine->tasks.spawn(publish_own_addr(engine, e.addr));
        } else if constexpr (std::is_same_v<E, Event::IncomingOffer>) {
          if (!e.accepted) return;
          auto label = engine->account.peer_label(e.peer).label;
          notify(*engine, "Incoming files",
                 fmt::format("{} is sending {} ({})", label, e.root_name, size_text(e.total_bytes)));
          // Only a sender the mirror knows gets a drop window; the result of opening it is
          // ignored.
          if (auto target = engine->account.drop_target(e.peer))
            (void)engine->app->open_drop_window(target->key, target->title, false);
        } else if constexpr (std::is_same_v<E, Event::TransferCompleted>) {
          const auto& s = e.snapshot;
          auto label = engine->account.peer_label(s.peer).label;
          if (s.direction == core::Direction::receive)
            notify(*engine, "Received", fmt::format("{} from {}", s.root_name, label));
          else
            notify(*engine, "Sent", fmt::format("{} to {}", s.root_name, label));
          report_transfer(engine, s);
        } else if constexpr (std::is_same_v<E, Event::TransferFailed>) {
          const auto& s = e.snapshot;
          // Cancelled transfers are reported but not notified. A failed status shows its reason,
          // and any other kind shows "failed".
          if (s.status.kind != Kind::cancelled) {
            const std::string reason = s.status.kind == Kind::failed ? s.status.reason : "failed";
            notify(*engine, "Transfer failed", fmt::format("{}: {}", s.root_name, reason));
          }
          report_transfer(engine, s);
        }
        // Progress and log events carry nothing to do here.
      },
      event.kind);
}

// The directory's spelling of an outcome.
std::string report_status(const core::TransferStatus& status) {
  if (status.kind == Kind::completed) return "completed";
  if (status.kind == Kind::cancelled) return "cancelled";
  return "failed";
}

base::Task<void> send_report(std::shared_ptr<Engine> engine, core::TransferReport report) {
  auto sending = engine->client->report_transfer(std::move(report));
  auto sent = co_await std::move(sending);
  if (!sent) engine_log()->debug("report: {:#}", sent.error());
}

}  // namespace

void report_transfer(const std::shared_ptr<Engine>& engine, const core::TransferSnapshot& snapshot) {
  if (!engine->settings.signed_in()) return;
  // For example, transfer "t1" with status text "completed" gives "t1:completed". The current
  // transfer list is passed along, or null when no node runs. When record returns false, nothing
  // is sent.
  auto key = fmt::format("{}:{}", snapshot.id, core::status_text(snapshot.status));
  const auto node = engine->node();
  auto listed = node ? core::registry_list(node->state()->transfers) : std::vector<core::TransferSnapshot>{};
  if (!engine->reported.record(std::move(key), node ? &listed : nullptr)) return;
  core::TransferReport report{snapshot.id,
                              snapshot.direction == core::Direction::receive ? "receive" : "send",
                              snapshot.peer,
                              snapshot.bytes_done,
                              snapshot.relayed_bytes,
                              snapshot.files_done,
                              report_status(snapshot.status),
                              snapshot.started_at,
                              core::unix_now_seconds(),
                              snapshot.root_name};
  // The report runs as its own task, and a failure is only logged at debug level.
  engine->tasks.spawn(send_report(engine, std::move(report)));
}

base::Task<void> run_event_pump(std::shared_ptr<Engine> engine, core::EventReceiver events) {
  for (;;) {
    auto receiving = events.recv();
    auto next = co_await std::move(receiving);
    if (!next) co_return;
    handle(engine, *next);
    // Every event is forwarded after its handling, progress events included.
    engine->app->emit_all("tarvo://event", payload_text(core::event_to_json(*next)));
    update_tray_status(*engine);
    // Progress events send only the transfer views; every other event sends the full state.
    if (std::holds_alternative<Event::TransferProgress>(next->kind))
      engine->app->emit_all("tarvo://transfers", payload_text(to_json_array(transfer_views(*engine))));
    else
      emit_state(*engine);
  }
}

}  // namespace tarvo::desktop
