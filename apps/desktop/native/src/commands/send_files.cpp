// send_files: registers the transfer and starts it, knocks when signed in, and answers the id at
// once; the transfer itself reports through the engine's events.

#include "commands/command_bodies.hpp"
#include "commands/send_knock_values.hpp"
#include "tarvo/core/util/transfer_id.hpp"
#include "tarvo/desktop/engine/knock.hpp"
#include "tarvo/desktop/engine/lookups.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"

#include <filesystem>

namespace tarvo::desktop {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::Task;
using base::json::OrderedJson;

namespace {

// What the transfer will carry: the total of its send plan, which the node keeps with the
// transfer (a reused transfer has the same plan). The receiving person reads it as the size of
// what is coming, so a folder counts with everything in it.
std::uint64_t planned_bytes(core::Node& node, const core::TransferId& id) {
  const auto text = core::transfer_id_hex(id);
  for (const auto& t : core::registry_list(node.state()->transfers))
    if (t.id == text) return t.total_bytes;
  return 0;
}

}  // namespace

Task<Result<OrderedJson>> cmd_send_files(std::shared_ptr<Engine> engine, CommandArgs args) {
  TARVO_CO_TRY(texts, args.texts("paths"));
  TARVO_CO_TRY(device_id, args.text("deviceId"));
  auto node = engine->node();
  if (!node) co_return Error("engine not ready");
  TARVO_CO_TRY(peer, parse_device_id(*engine, device_id));
  std::vector<fs::path> paths(texts.begin(), texts.end());

  TARVO_CO_TRY(id, co_await node->send(std::move(peer), paths));

  if (engine->settings.signed_in() && !paths.empty())
    engine->tasks.spawn(send_knock(engine->client, device_id, knock_root_name(paths.front()), planned_bytes(*node, id)));
  emit_state(*engine);
  co_return OrderedJson(core::transfer_id_hex(id));
}

}  // namespace tarvo::desktop
