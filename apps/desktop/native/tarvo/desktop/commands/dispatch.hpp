#pragma once
// The one way in which the front end acts on the program: 28 named commands. Eighteen run on the
// calling thread (the window shell's event-loop thread); the other ten each run as a task of their
// own on the runtime and answer from there, in whatever order they finish.

#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/once_cell.hpp"
#include "tarvo/desktop/commands/command_call.hpp"
#include "tarvo/desktop/engine/engine.hpp"

#include <memory>
#include <string_view>

namespace tarvo::desktop {

using EngineSlot = base::OnceCell<std::shared_ptr<Engine>>;

// What the commands share with the shell: the runtime their tasks run on, and the engine once
// set-up has made it. A call made before `manage` is answered with the state-missing rejection.
class CommandState {
 public:
  explicit CommandState(base::Executor runtime);
  CommandState(const CommandState&) = delete;
  CommandState& operator=(const CommandState&) = delete;

  // Hands the engine over, once; false (and nothing changed) for a second engine.
  bool manage(std::shared_ptr<Engine> engine);
  // The engine, or null before `manage`.
  std::shared_ptr<Engine> engine() const;
  // The set-once cell itself, which running tasks keep hold of.
  std::shared_ptr<const EngineSlot> engine_slot() const { return engine_; }

  const base::Executor runtime;
  // The running task commands; `tasks.join_all()` waits until every one has answered.
  base::TaskSet<void> tasks;

 private:
  std::shared_ptr<EngineSlot> engine_;
};

// True for the names of the command table, answered directly or from a task; false, without an
// answer, for any other name (the shell rejects it with its own not-found text).
bool dispatch_command(CommandState& state, CommandCall call);

// Runs a task command's body and answers its result or failure; a body that throws is answered
// with the exception's message, so that no call is left without an answer.
base::Task<void> answer_task(CommandReply reply, std::string_view command,
                             base::Task<base::Result<base::json::OrderedJson>> body);

}  // namespace tarvo::desktop
