#pragma once
// The shell's own operations on the window whose page asks: the file dialog, close, hide and size.

#include "bridge/page_bridge.hpp"

#include <string_view>

namespace tarvo::shell {

// True when `name` is one of them; the call is then answered through `reply`.
bool run_shell_operation(PageWindow& window, std::string_view name, std::string_view args_json,
                         const ReplyFn& reply);

}  // namespace tarvo::shell
