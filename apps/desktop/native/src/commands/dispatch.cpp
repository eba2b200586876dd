/*
 * Routes a named command call from the front end to its body and answers it. dispatch_command
 * looks the name up in a fixed table; an unknown name returns false and leaves the reply
 * untouched. Inline entries run at once on the calling thread against the managed engine. Task
 * entries are spawned on CommandState's task set and read the engine from a shared slot
 * themselves. Both paths reject with the state_missing text when no engine is managed, and both
 * catch exceptions, logging them and rejecting with their message.
 */
#include "tarvo/desktop/commands/dispatch.hpp"

#include "commands/command_args.hpp"
#include "commands/command_bodies.hpp"
#include "tarvo/base/log.hpp"

#include <array>
#include <exception>

namespace tarvo::desktop {

using base::Result;
using base::json::OrderedJson;

namespace {

// Each entry in the table sets exactly one of the two bodies; dispatch_command checks task_body
// first.
struct Entry {
  std::string_view name;
  InlineBody inline_body = nullptr;  // set for the commands run on the calling thread
  TaskBody task_body = nullptr;      // set for the commands run as a task
  // restart_to_update: a success restarts the program and is not answered.
  bool answers_success = true;
};

// The command table, in the order the front end's reference lists it.
const std::array<Entry, 28> kCommands{{
    {"get_state", cmd_get_state},
    {"list_transfers", cmd_list_transfers},
    {"cancel_transfer", cmd_cancel_transfer},
    {"clear_finished", cmd_clear_finished},
    {"approve_transfer", cmd_approve_transfer},
    {"set_auto_accept", cmd_set_auto_accept},
    {"set_download_dir", cmd_set_download_dir},
    {"check_download_dir", cmd_check_download_dir},
    {"set_contact_folder", cmd_set_contact_folder},
    {"set_notifications", cmd_set_notifications},
    {"set_autostart", cmd_set_autostart},
    {"open_url", cmd_open_url},
    {"reveal_path", cmd_reveal_path},
    {"open_target", cmd_open_target},
    {"open_settings_window", cmd_open_settings_window},
    {"hide_popover_window", cmd_hide_popover_window},
    {"quit_app", cmd_quit_app},
    {"restart_to_update", cmd_restart_to_update, nullptr, false},
    {"check_for_updates", nullptr, cmd_check_for_updates},
    {"set_device_name", nullptr, cmd_set_device_name},
    {"remove_device", nullptr, cmd_remove_device},
    {"contact_request", nullptr, cmd_contact_request},
    {"contact_action", nullptr, cmd_contact_action},
    {"send_files", nullptr, cmd_send_files},
    {"refresh", nullptr, cmd_refresh},
    {"logout", nullptr, cmd_logout},
    {"login_start", nullptr, cmd_login_start},
    {"login_poll", nullptr, cmd_login_poll},
}};

// A linear scan over the 28 names; the first match wins, and a name not in the table gives
// nullptr.
const Entry* find_entry(std::string_view name) {
  for (const auto& entry : kCommands)
    if (entry.name == name) return &entry;
  return nullptr;
}

// A failure is always rejected with its outermost message. A success is resolved unless the entry
// opts out, and then the reply stays unanswered.
void answer(const CommandReply& reply, const Result<OrderedJson>& result, bool answers_success) {
  if (!result) {
    reply.reject(result.error().message());
    return;
  }
  if (answers_success) reply.resolve(*result);
}

// A body that throws is a defect; the call is still answered, with the outermost message.
std::string exception_text(std::exception_ptr e) {
  // Rethrowing is how an exception_ptr is inspected: a std::exception gives its what() text, and
  // anything else gives the fixed "command failed".
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "command failed";
  }
}

void log_exception(std::string_view command, const std::string& text) {
  base::logger("tarvo_desktop::commands")->error("command {} failed: {}", command, text);
}

base::Task<void> run_task_command(const Entry* entry, std::shared_ptr<const EngineSlot> slot,
                                  CommandCall call) {
  // The slot is read inside the task, so this sees whatever engine is managed at the moment the
  // line runs.
  auto engine = slot->get() ? *slot->get() : nullptr;
  if (!engine) {
    call.reply.reject(state_missing(entry->name).message());
    co_return;
  }
  // The arguments move into CommandArgs, and the body's task goes to answer_task, which awaits it
  // and sends the answer.
  co_await answer_task(call.reply, entry->name,
                       entry->task_body(std::move(engine), CommandArgs(call.name, std::move(call.args))));
}

}  // namespace

base::Task<void> answer_task(CommandReply reply, std::string_view command,
                             base::Task<Result<OrderedJson>> body) {
  // The catch only records the message; logging and rejecting happen after it.
  std::string failure;
  try {
    auto result = co_await std::move(body);
    // Task results are always answered; answers_success is not consulted on this path.
    answer(reply, result, true);
    co_return;
  } catch (...) {
    failure = exception_text(std::current_exception());
  }
  log_exception(command, failure);
  reply.reject(failure);
}

CommandState::CommandState(base::Executor executor)
    : runtime(std::move(executor)),
      tasks(runtime, "tarvo_desktop::commands"),
      engine_(std::make_shared<EngineSlot>()) {}

// Forwards to the shared slot, which both the inline path and the spawned tasks read.
bool CommandState::manage(std::shared_ptr<Engine> engine) { return engine_->set(std::move(engine)); }

std::shared_ptr<Engine> CommandState::engine() const {
  const auto* engine = engine_->get();
  return engine ? *engine : nullptr;
}

bool dispatch_command(CommandState& state, CommandCall call) {
  const auto* entry = find_entry(call.name);
  if (!entry) return false;
  if (entry->task_body) {
    // Returns true at once; the answer comes later, from the spawned task.
    state.tasks.spawn(run_task_command(entry, state.engine_slot(), std::move(call)));
    return true;
  }
  try {
    auto engine = state.engine();
    if (!engine) {
      call.reply.reject(state_missing(entry->name).message());
      return true;
    }
    auto result = entry->inline_body(*engine, CommandArgs(call.name, std::move(call.args)));
    answer(call.reply, result, entry->answers_success);
  } catch (...) {
    auto failure = exception_text(std::current_exception());
    log_exception(entry->name, failure);
    call.reply.reject(failure);
  }
  return true;
}

}  // namespace tarvo::desktop
