#pragma once

namespace tarvo::shell {

// The program: logging, the shell's pieces, the set-up hook, then the event loop. It does not
// return: the process ends inside the loop (quit, restart) or with a set-up failure.
[[noreturn]] void run(int argc, char** argv);

// Flushes the log and ends the process now, without running static destructors while the
// runtime's threads still work.
[[noreturn]] void end_process(int status);

}  // namespace tarvo::shell
