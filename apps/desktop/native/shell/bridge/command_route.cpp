/*
 * Installs a handler that wraps each page call's reply in a CommandReply and passes the call to
 * the dispatcher.
 */
#include "bridge/command_route.hpp"

#include "bridge/page_bridge.hpp"
#include "tarvo/desktop/commands/dispatch.hpp"

#include <fmt/format.h>

namespace tarvo::shell {

void route_commands_to(desktop::CommandState& state) {
  set_command_handler([&state](std::string name, std::string args, ReplyFn reply) {
    desktop::CommandReply answer(std::move(reply));
    desktop::CommandCall call{name, desktop::parse_command_args(args), answer};
    // False means no table entry matched, so the call is rejected with its name.
    if (!desktop::dispatch_command(state, std::move(call)))
      answer.reject(fmt::format("command {} not found", name));
  });
}

}  // namespace tarvo::shell
