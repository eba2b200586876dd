/*
 * Builds drop window labels and page paths from target keys, percent-encoding each key byte by
 * byte for the query.
 */
#include "windows/window_keys.hpp"

namespace tarvo::shell {

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    // Unsigned bytes keep the ranges correct for bytes above 0x7F; for example, ':' becomes "%3A"
    // and a space becomes "%20".
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

std::string drop_label(std::string_view target_key) {
  std::string label = "drop-";
  // Only '/' and ':' are replaced, so spaces, '&' and other bytes stay in the label as they are.
  for (char c : target_key) label += (c == '/' || c == ':') ? '-' : c;
  return label;
}

std::string drop_path(std::string_view target_key) {
  return "/index.html?window=drop&target=" + percent_encode(target_key);
}

}  // namespace tarvo::shell
