#pragma once
// The pages' calls of the command table go to the commands' dispatcher.

namespace tarvo::desktop {
class CommandState;
}

namespace tarvo::shell {

// From now on every page's command reaches the dispatcher with `state`; a name outside the table
// is rejected with "command {} not found".
void route_commands_to(desktop::CommandState& state);

}  // namespace tarvo::shell
