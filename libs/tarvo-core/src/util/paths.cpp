/*
 * Turns paths and bytes into texts fit to show or join: display_name finds a path's last real
 * component, is_safe_relative_path accepts only relative texts whose every part, split at either
 * kind of slash, is a plain name, and to_utf8_lossy keeps valid UTF-8 while replacing each byte
 * that starts no valid character.
 */
#include "tarvo/core/util/paths.hpp"

#include "tarvo/core/protocol/wire.hpp"

namespace tarvo::core {

std::string display_name(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  // Drop trailing separators and "." components; ".." and roots have no name.
  for (;;) {
    auto name = p.filename();
    if (name.empty() || name == ".") {
      // "a/b/." has filename ".", so its parent "a/b" is tried and gives "b"; "/" has no relative
      // part and gives "untitled".
      if (!p.has_relative_path()) return "untitled";
      auto parent = p.parent_path();
      if (parent == p) return "untitled";
      p = parent;
      continue;
    }
    if (name == "..") return "untitled";
    return to_utf8_lossy(name.native());
  }
}

bool is_safe_relative_path(std::string_view text) {
  if (text.empty()) return false;
  if (text.front() == '/' || text.front() == '\\') return false;
  if (text.find('\0') != std::string_view::npos) return false;
  // Rejects a drive prefix such as "C:".
  if (text.size() >= 2 && text[1] == ':') return false;
  std::size_t start = 0;
  for (;;) {
    auto end = text.find_first_of("/\\", start);
    auto part = text.substr(start, end == std::string_view::npos ? std::string_view::npos
                                                                  : end - start);
    // An empty part rejects "a//b" and a trailing slash.
    if (part.empty() || part == "." || part == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string to_utf8_lossy(std::string_view bytes) {
  if (wire::is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    // Take the longest valid sequence of up to four bytes at i, else one replacement character.
    std::size_t taken = 0;
    // A lone lead byte never validates, so the first n that does is the whole character: C3 A9 FF
    // takes C3 A9 at n=2, then FF becomes U+FFFD.
    for (std::size_t n = 1; n <= 4 && i + n <= bytes.size(); ++n) {
      if (wire::is_valid_utf8(bytes.substr(i, n))) {
        taken = n;
        break;
      }
    }
    if (taken) {
      out.append(bytes.substr(i, taken));
      i += taken;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

}  // namespace tarvo::core
