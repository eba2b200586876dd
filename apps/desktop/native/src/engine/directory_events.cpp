/*
 * Turns events from the directory's presence socket into engine updates. restart_directory_socket
 * starts a socket and a consumer task under the presence holder, tagging the consumer with the
 * session current at that moment. run_directory_events awaits each handler in turn, so a slow
 * refresh delays later events. Events arriving after their session ended are skipped, and handlers
 * stop when a session-tagged mirror write returns false.
 */
#include "tarvo/desktop/engine/directory_events.hpp"

#include "tarvo/core/directory/presence_socket.hpp"
#include "tarvo/core/transfer/state/transfer.hpp"
#include "tarvo/desktop/engine/account_refresh.hpp"
#include "tarvo/desktop/engine/addr_publication.hpp"
#include "tarvo/desktop/engine/lookups.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"
#include "tarvo/desktop/engine/views.hpp"

#include <fmt/format.h>

namespace tarvo::desktop {

namespace ev = core::directory_event;

namespace {

// A presence from a device the mirror does not know first refreshes contacts, so that a newly
// added contact's device can be matched. Only then is the presence marked.
base::Task<void> on_presence(std::shared_ptr<Engine> engine, ev::Presence p, std::uint64_t session) {
  if (!engine->account.device_owner(p.device_id)) {
    auto refreshing = refresh_contacts(engine);
    co_await std::move(refreshing);
  }
  if (!engine->account.mark_presence(session, p.device_id, p.online, core::unix_now_seconds()))
    co_return;
  // When a node runs and the device came online, the node's transfers are passed to
  // registry_wake_peer for that device.
  if (auto node = engine->node(); node && p.online) core::registry_wake_peer(node->state()->transfers, p.device_id);
  emit_state(*engine);
}

}  // namespace

void restart_directory_socket(const std::shared_ptr<Engine>& engine) {
  // The socket gets the channel's sender and the consumer its receiver. When the sender side
  // closes, recv returns empty and the consumer ends.
  engine->presence.restart([&](base::CancellationToken token) {
    auto [tx, rx] = base::make_channel<core::DirectoryEvent>(kDirectoryEventCapacity);
    core::spawn_presence_socket(engine->tasks, engine->client, std::move(tx), std::move(token));
    engine->tasks.spawn(run_directory_events(engine, std::move(rx), engine->account.session()));
  });
}

base::Task<void> run_directory_events(std::shared_ptr<Engine> engine, base::Receiver<core::DirectoryEvent> events,
                                      std::uint64_t session) {
  for (;;) {
    auto receiving = events.recv();
    auto next = co_await std::move(receiving);
    if (!next) co_return;
    // What an ended session's socket still had buffered belongs to no account.
    if (engine->account.session() != session) continue;
    auto handling = handle_directory_event(engine, std::move(*next), session);
    co_await std::move(handling);
  }
}

base::Task<void> handle_directory_event(std::shared_ptr<Engine> engine, core::DirectoryEvent event,
                                        std::uint64_t session) {
  if (std::holds_alternative<ev::Connected>(event)) {
    // Publication of the own address is awaited before the state is emitted, and is skipped when
    // no node runs.
    if (!engine->account.set_online(session, true)) co_return;
    if (auto node = engine->node()) {
      auto publishing = publish_own_addr(engine, core::own_peer_addr(*node));
      co_await std::move(publishing);
    }
    emit_state(*engine);
  } else if (std::holds_alternative<ev::Disconnected>(event)) {
    if (!engine->account.set_online(session, false)) co_return;
    emit_state(*engine);
  } else if (auto* presence = std::get_if<ev::Presence>(&event)) {
    auto updating = on_presence(engine, std::move(*presence), session);
    co_await std::move(updating);
  } else if (auto* request = std::get_if<ev::ContactRequest>(&event)) {
    // For example, a request from "N" with the note "hi" gives "N wants to send you files: hi".
    auto body = fmt::format("{} wants to send you files", request->from.name);
    if (request->note) body += ": " + *request->note;
    notify(*engine, "Contact request", std::move(body));
    auto refreshing = refresh_contacts(engine);
    co_await std::move(refreshing);
  } else if (std::holds_alternative<ev::ContactUpdated>(event) || std::holds_alternative<ev::DevicesChanged>(event)) {
    // Contact or device changes can alter both the account's and the contacts' entries in
    // known_devices, so both are refreshed.
    auto refreshing = engine->refresh();
    co_await std::move(refreshing);
  } else if (std::holds_alternative<ev::LimitsChanged>(event)) {
    // Limits live in the account data, so only the account is fetched again.
    auto refreshing = refresh_me(engine);
    co_await std::move(refreshing);
  } else if (auto* notice = std::get_if<ev::Notice>(&event)) {
    notify(*engine, "Tarvo", notice->text);
  } else if (auto* knock = std::get_if<ev::Knock>(&event)) {
    // A knock is only forwarded to every window as a JSON object; nothing is stored.
    base::json::OrderedJson payload = base::json::OrderedJson::object();
    payload["from"] = knock->from_user;
    payload["root_name"] = knock->root_name;
    payload["total_bytes"] = knock->total_bytes;
    engine->app->emit_all("tarvo://knock", payload_text(payload));
  }
}

}  // namespace tarvo::desktop
