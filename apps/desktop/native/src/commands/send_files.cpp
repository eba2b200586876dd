// send_files: registers the transfer and starts it, knocks when signed in, and answers the id at
// once; the transfer itself reports through the engine's events.

#include "commands/command_bodies.hpp"
#include "commands/send_knock_values.hpp"
#include "engine/knock.hpp"
#include "engine/lookups.hpp"
#include "engine/snapshot.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "util/transfer_id.hpp"

#include <filesystem>

namespace tarvo::desktop {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::Task;
using base::json::OrderedJson;

namespace {

// The sizes are read on the blocking pool, so the knock never holds up a runtime thread.
Task<void> knock_for(std::shared_ptr<core::DirectoryClient> client, std::string device_id,
                     std::vector<fs::path> paths) {
  auto root_name = knock_root_name(paths.front());
  // Named before they are awaited: GCC 12 destroys a temporary lambda in a co_await twice.
  auto summing = base::spawn_blocking([paths = std::move(paths)] { return sum_file_sizes(paths, 0); });
  auto total = co_await std::move(summing);
  auto knocking = send_knock(std::move(client), std::move(device_id), std::move(root_name), total);
  co_await std::move(knocking);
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

  const bool signed_in = engine->settings.read([](const Settings& s) { return s.token.has_value(); });
  if (signed_in && !paths.empty()) engine->tasks.spawn(knock_for(engine->client, device_id, std::move(paths)));
  emit_state(*engine);
  co_return OrderedJson(core::transfer_id_hex(id));
}

}  // namespace tarvo::desktop
