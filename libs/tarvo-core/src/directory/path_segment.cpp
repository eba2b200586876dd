/*
 * Percent-encodes one URL path segment so that its value cannot add slashes or act as a dot
 * segment.
 */
#include "tarvo/core/directory/path_segment.hpp"

#include <cctype>

namespace tarvo::core {

std::string encode_path_segment(std::string_view value) {
  // A lone "." or ".." would pass unchanged, since '.' is unreserved, so each is fully encoded.
  if (value == ".") return "%2E";
  if (value == "..") return "%2E%2E";
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : value) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace tarvo::core
