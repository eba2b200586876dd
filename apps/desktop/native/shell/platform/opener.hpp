#pragma once
// The opener: URLs and paths to the system's handler, items shown in their folder.

#include "tarvo/base/error.hpp"

#include <filesystem>
#include <functional>
#include <string_view>

namespace tarvo::shell {

// Hands a URL ("https://...", "file:///...") or a local path to the system's default handler; a
// folder opens in the file manager. A path that does not exist, or no handler, fails.
base::Result<void> open_with_system(std::string_view url_or_path);

// Shows the item selected in its folder through the file manager's ShowItems call; when no file
// manager answers, opens the folder that holds it. The path must exist; it is resolved first, and
// that is all the result says: the file manager's answer comes later, on the calling thread's
// event loop, to `done`. Call it on a thread that runs one.
base::Result<void> reveal_in_file_manager(const std::filesystem::path& path,
                                          std::function<void(base::Result<void>)> done);

}  // namespace tarvo::shell
