#include "commands/folder_setting.hpp"

#include <filesystem>

namespace tarvo::desktop {

base::Result<std::optional<std::string>> folder_setting(std::optional<std::string> path) {
  if (!path || path->empty()) return std::optional<std::string>{};
  if (!std::filesystem::path(*path).is_absolute())
    return base::Error::msg("the folder must be an absolute path: \"{}\"", *path);
  return path;
}

}  // namespace tarvo::desktop
