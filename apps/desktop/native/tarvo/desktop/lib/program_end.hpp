#pragma once
// How the program ends, however it ends: a quit, a restart, the end of its input, SIGTERM, SIGINT
// or SIGHUP. A settings save under way finishes first (for a bounded time), then the process ends
// at once, so that no save is cut off half written.

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/once_cell.hpp"
#include "tarvo/desktop/engine/engine.hpp"

#include <chrono>
#include <functional>
#include <memory>

namespace tarvo::desktop {

// Longest an ending program waits for a save under way.
inline constexpr std::chrono::milliseconds kExitSaveBound{5000};

class ProgramEnd {
 public:
  // `end_now` ends the process with the status at once (flushing what it must); it does not return.
  explicit ProgramEnd(std::function<void(int)> end_now);
  ProgramEnd(const ProgramEnd&) = delete;
  ProgramEnd& operator=(const ProgramEnd&) = delete;

  // The engine whose saves an end lets finish, once set-up has built it. From any thread.
  void attach(std::shared_ptr<Engine> engine);
  // Lets a save under way finish and refuses later ones; for a restart, before the new program
  // starts.
  void finish_saves() const;
  // Both, then the end. From any thread.
  [[noreturn]] void operator()(int status) const;
  // From now on SIGTERM, SIGINT and SIGHUP end the program so, with 128 + the signal's number.
  void end_on_signals(base::Executor executor);

 private:
  std::function<void(int)> end_now_;
  base::OnceCell<std::shared_ptr<Engine>> engine_;
  std::shared_ptr<void> signals_;
};

}  // namespace tarvo::desktop
