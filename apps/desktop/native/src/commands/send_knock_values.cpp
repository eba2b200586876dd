#include "commands/send_knock_values.hpp"

#include <sys/stat.h>

namespace tarvo::desktop {

std::string knock_root_name(const std::filesystem::path& path) {
  std::string text = path.string();
  for (;;) {
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    if (text.size() >= 2 && text.ends_with("/.")) {
      text.resize(text.size() - 2);
      continue;
    }
    break;
  }
  const auto name = std::filesystem::path(text).filename().string();
  return name == ".." || name == "." || name == "/" ? std::string() : name;
}

std::uint64_t sum_file_sizes(const std::vector<std::filesystem::path>& paths, std::uint64_t start) {
  for (const auto& path : paths) {
    struct stat st {};
    // The size of the entry itself: a folder's own size, not its contents'.
    if (::stat(path.c_str(), &st) == 0) start += static_cast<std::uint64_t>(st.st_size);
  }
  return start;
}

}  // namespace tarvo::desktop
