/*
 * Derives the display name sent with a send's knock from a chosen path.
 */
#include "commands/send_knock_values.hpp"

namespace tarvo::desktop {

std::string knock_root_name(const std::filesystem::path& path) {
  std::string text = path.string();
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    // Trailing slashes and "/." are stripped in turns: "a/b/./" becomes "a/b/.", then "a/b", whose
    // name is "b".
    if (text.size() >= 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
      continue;
    }
    break;
  }
  const auto name = std::filesystem::path(text).filename().string();
  return name == ".." || name == "." || name == "/" ? std::string() : name;
}

}  // namespace tarvo::desktop
