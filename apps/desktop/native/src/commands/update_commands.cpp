// check_for_updates, a task of its own, and restart_to_update, inline.

#include "commands/command_bodies.hpp"
#include "tarvo/desktop/engine/update_check.hpp"
#include "tarvo/desktop/engine/views.hpp"

namespace tarvo::desktop {

using base::Result;
using base::Task;
using base::json::OrderedJson;

// Runs the manual update check as a coroutine. A failed check returns its error, and otherwise the
// checked value goes through or_null to become the command's JSON answer.
Task<Result<OrderedJson>> cmd_check_for_updates(std::shared_ptr<Engine> engine, CommandArgs) {
  auto checked = co_await check_update(engine, /*manual=*/true);
  if (!checked) co_return std::move(checked).error();
  co_return or_null(*checked);
}

// Starts the restart synchronously and answers with JSON null when it succeeds; a failure returns
// restart_to_update's error.
Result<OrderedJson> cmd_restart_to_update(Engine& engine, const CommandArgs&) {
  auto restarting = restart_to_update(engine);
  if (!restarting) return std::move(restarting).error();
  return OrderedJson(nullptr);
}

}  // namespace tarvo::desktop
