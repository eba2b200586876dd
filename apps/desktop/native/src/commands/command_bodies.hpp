/*
 * Declares the signature of every command body and the two function-pointer types the dispatch
 * table stores them as. An InlineBody borrows the engine and the arguments and returns its result
 * directly on the caller's thread. A TaskBody takes shared ownership of the engine and its own
 * copy of the arguments, so the coroutine can outlive the call that started it and still use both.
 * Either kind answers a JSON value or a failure, and the dispatcher turns a failure's message into
 * the rejection text.
 */
#pragma once
// The bodies of the command table, each reading its arguments in the table's order and answering
// a JSON result or a failure whose outermost message becomes the rejection text.

#include "commands/command_args.hpp"
#include "tarvo/base/async/task.hpp"
#include "tarvo/desktop/engine/engine.hpp"

#include <memory>

namespace tarvo::desktop {

using InlineBody = base::Result<base::json::OrderedJson> (*)(Engine&, const CommandArgs&);
using TaskBody = base::Task<base::Result<base::json::OrderedJson>> (*)(std::shared_ptr<Engine>,
                                                                        CommandArgs);

// The inline bodies, matching InlineBody: the dispatcher calls one and answers its result before
// dispatch_command returns.
base::Result<base::json::OrderedJson> cmd_get_state(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_list_transfers(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_cancel_transfer(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_clear_finished(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_approve_transfer(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_set_auto_accept(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_set_download_dir(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_check_download_dir(Engine& engine,
                                                             const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_set_contact_folder(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_set_notifications(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_set_autostart(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_open_url(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_reveal_path(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_open_target(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_open_settings_window(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_hide_popover_window(Engine& engine, const CommandArgs& args);
base::Result<base::json::OrderedJson> cmd_quit_app(Engine& engine, const CommandArgs& args);
// restart_to_update is the one body whose success the table marks as not answered.
base::Result<base::json::OrderedJson> cmd_restart_to_update(Engine& engine, const CommandArgs& args);

// The task bodies, matching TaskBody: the engine comes by shared pointer and the arguments by
// value, so the coroutine frame keeps both alive across its suspensions.
base::Task<base::Result<base::json::OrderedJson>> cmd_check_for_updates(std::shared_ptr<Engine> engine,
    CommandArgs args);
base::Task<base::Result<base::json::OrderedJson>> cmd_set_device_name(std::shared_ptr<Engine> engine,
    CommandArgs args);
base::Task<base::Result<base::json::OrderedJson>> cmd_remove_device(std::shared_ptr<Engine> engine,
    CommandArgs args);
base::Task<base::Result<base::json::OrderedJson>> cmd_contact_request(std::shared_ptr<Engine> engine,
    CommandArgs args);
base::Task<base::Result<base::json::OrderedJson>> cmd_contact_action(std::shared_ptr<Engine> engine,
    CommandArgs args);
base::Task<base::Result<base::json::OrderedJson>> cmd_send_files(std::shared_ptr<Engine> engine,
    CommandArgs args);
base::Task<base::Result<base::json::OrderedJson>> cmd_refresh(std::shared_ptr<Engine> engine,
    CommandArgs args);
base::Task<base::Result<base::json::OrderedJson>> cmd_logout(std::shared_ptr<Engine> engine,
    CommandArgs args);
base::Task<base::Result<base::json::OrderedJson>> cmd_login_start(std::shared_ptr<Engine> engine,
    CommandArgs args);
base::Task<base::Result<base::json::OrderedJson>> cmd_login_poll(std::shared_ptr<Engine> engine,
    CommandArgs args);

}  // namespace tarvo::desktop
