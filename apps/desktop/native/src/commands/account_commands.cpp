// refresh and logout: thin bodies over the engine's own operations.

#include "commands/command_bodies.hpp"

namespace tarvo::desktop {

using base::Result;
using base::Task;
using base::json::OrderedJson;

Task<Result<OrderedJson>> cmd_refresh(std::shared_ptr<Engine> engine, CommandArgs) {
  co_await engine->refresh();
  co_return OrderedJson(nullptr);
}

Task<Result<OrderedJson>> cmd_logout(std::shared_ptr<Engine> engine, CommandArgs) {
  co_await engine->logout(/*remote=*/true);
  co_return OrderedJson(nullptr);
}

}  // namespace tarvo::desktop
