/*
 * Decodes URL-encoded form bodies into a key-to-value map and escapes text for HTML output.
 * parse_form splits the text at each "&" and then at the first "=", and hands both halves to
 * percent_decode with "+" read as a space.
 */
#include "form.hpp"

#include "tarvo/base/hex.hpp"

namespace tarvo::directory {

std::optional<std::string> percent_decode(std::string_view text, bool plus_is_space) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      // Two characters must follow the "%": in "a%4" (size 3, i 1) 1 + 2 >= 3 rejects the text,
      // while "%41" (i 0) passes, since 2 < 3.
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = base::hex_digit_value(text[i + 1]);
      int lo = base::hex_digit_value(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

std::map<std::string, std::string> parse_form(std::string_view text) {
  std::map<std::string, std::string> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view field = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    auto eq = field.find('=');
    auto key = percent_decode(field.substr(0, eq), true);
    auto value = percent_decode(eq == std::string_view::npos ? "" : field.substr(eq + 1), true);
    // A field whose key or value fails to decode is dropped. A repeated key keeps its first value,
    // because emplace never replaces an existing entry.
    if (key && value) out.emplace(std::move(*key), std::move(*value));
  }
  return out;
}

std::string html_escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tarvo::directory
