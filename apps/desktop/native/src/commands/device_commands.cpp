// remove_device, set_device_name: each a task of its own.

#include "commands/command_bodies.hpp"
#include "commands/trim_text.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/desktop/engine/account_refresh.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"

namespace tarvo::desktop {

using base::Error;
using base::Result;
using base::Task;
using base::json::OrderedJson;

Task<Result<OrderedJson>> cmd_remove_device(std::shared_ptr<Engine> engine, CommandArgs args) {
  TARVO_CO_TRY(device_id, args.text("deviceId"));
  auto removed = co_await engine->client->delete_device(std::move(device_id));
  if (!removed) co_return std::move(removed).error();
  co_await refresh_me(engine);
  co_return OrderedJson(nullptr);
}

Task<Result<OrderedJson>> cmd_set_device_name(std::shared_ptr<Engine> engine, CommandArgs args) {
  // The name is trimmed before the emptiness check, so a text of only blanks is refused like an
  // empty one.
  TARVO_CO_TRY(raw, args.text("name"));
  const auto name = std::string(trim_unicode_space(raw));
  if (name.empty()) co_return Error("name required");
  // The setting is changed and saved before the directory is asked, so a failed rename still
  // leaves the new name stored locally; a device that is not signed in only keeps it locally.
  engine->settings.change([&](Settings& s) { s.device_name = name; });
  co_await engine->settings.save_off_runtime();
  if (engine->settings.signed_in()) {
    auto renamed = co_await engine->client->rename_device(name);
    if (!renamed) co_return std::move(renamed).error();
    co_await refresh_me(engine);
  }
  // The state is emitted on each success path, whether signed in or not.
  emit_state(*engine);
  co_return OrderedJson(nullptr);
}

}  // namespace tarvo::desktop
