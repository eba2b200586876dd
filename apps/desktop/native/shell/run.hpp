#pragma once

#include <optional>
#include <string>

namespace tarvo::shell {

// What a build for tests sets in place of the built-in values: the update host and the key its
// releases are verified with (both or neither).
struct RunOptions {
  std::optional<std::string> update_base;
  std::optional<std::string> update_key;
};

// The program: logging, the shell's pieces, the set-up hook, then the event loop. It does not
// return: the process ends inside the loop (quit, restart) or with a set-up failure.
[[noreturn]] void run(int argc, char** argv, const RunOptions& options = {});

// The application's name for the window system and the session bus, and the icon of its windows;
// call once the application object exists.
void set_application_identity();

// Flushes the log and ends the process now, without running static destructors while the
// runtime's threads still work.
[[noreturn]] void end_process(int status);

}  // namespace tarvo::shell
