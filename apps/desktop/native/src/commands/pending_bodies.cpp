/*
 * Defines command bodies that each fail with the same "not available yet" error while ignoring the
 * engine and the arguments: two inline bodies and ten task bodies. Through dispatch, a call to one
 * of these commands passes the engine check and is then rejected with that text.
 */
#include "commands/command_bodies.hpp"

namespace tarvo::desktop {

using base::Result;
using base::json::OrderedJson;

namespace {
// One shared message, so every command here rejects with identical text.
base::Error not_yet() { return base::Error("not available yet"); }
}  // namespace

Result<OrderedJson> cmd_approve_transfer(Engine&, const CommandArgs&) { return not_yet(); }
Result<OrderedJson> cmd_set_auto_accept(Engine&, const CommandArgs&) { return not_yet(); }
// The task versions co_return the error, so their rejection arrives only when the spawned task
// runs.
base::Task<Result<OrderedJson>> cmd_check_for_updates(std::shared_ptr<Engine>, CommandArgs) { co_return not_yet(); }
base::Task<Result<OrderedJson>> cmd_set_device_name(std::shared_ptr<Engine>, CommandArgs) { co_return not_yet(); }
base::Task<Result<OrderedJson>> cmd_remove_device(std::shared_ptr<Engine>, CommandArgs) { co_return not_yet(); }
base::Task<Result<OrderedJson>> cmd_contact_request(std::shared_ptr<Engine>, CommandArgs) { co_return not_yet(); }
base::Task<Result<OrderedJson>> cmd_contact_action(std::shared_ptr<Engine>, CommandArgs) { co_return not_yet(); }
base::Task<Result<OrderedJson>> cmd_send_files(std::shared_ptr<Engine>, CommandArgs) { co_return not_yet(); }
base::Task<Result<OrderedJson>> cmd_refresh(std::shared_ptr<Engine>, CommandArgs) { co_return not_yet(); }
base::Task<Result<OrderedJson>> cmd_logout(std::shared_ptr<Engine>, CommandArgs) { co_return not_yet(); }
base::Task<Result<OrderedJson>> cmd_login_start(std::shared_ptr<Engine>, CommandArgs) { co_return not_yet(); }
base::Task<Result<OrderedJson>> cmd_login_poll(std::shared_ptr<Engine>, CommandArgs) { co_return not_yet(); }

}  // namespace tarvo::desktop
