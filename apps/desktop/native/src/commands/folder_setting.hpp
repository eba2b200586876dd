#pragma once

#include "tarvo/base/error.hpp"

#include <optional>
#include <string>

namespace tarvo::desktop {

// A receive folder as a command receives it: absent, null and "" clear the setting (none); any
// other text must be an absolute path, so that files never land relative to wherever the program
// happened to start. A text of blanks or a relative path fails and nothing changes.
base::Result<std::optional<std::string>> folder_setting(std::optional<std::string> path);

}  // namespace tarvo::desktop
