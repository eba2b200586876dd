#pragma once

#include "tarvo/base/error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tarvo::desktop {

// A receive folder as a command receives it: absent, null and "" clear the setting (none); any
// other text must be an absolute path, so that files never land relative to wherever the program
// happened to start, and a folder that exists must take files (not read-only, not immutable, not
// a file). A text of blanks, a relative path or a folder that cannot take files fails, with the
// reason, and nothing changes. A folder that does not exist yet is accepted: it is made when files
// first arrive.
base::Result<std::optional<std::string>> folder_setting(std::optional<std::string> path);

// What keeps a receive folder from taking files, as a receive would meet it: the folder itself,
// or while it is not made yet the nearest folder above it, in which it would be made. The
// system's reason ("Read-only file system"), or none when files can be stored there.
std::optional<std::string> receive_folder_problem(const std::filesystem::path& folder);

}  // namespace tarvo::desktop
