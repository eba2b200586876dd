#pragma once
// Before the program starts itself anew: nothing it holds open may live on in the next one.

namespace tarvo::desktop {

// Marks every descriptor above standard error close-on-exec. Listening sockets, connections and
// files left open would be held by the restarted program and never closed, and not every
// library opens its own so.
void close_all_on_exec();

}  // namespace tarvo::desktop
