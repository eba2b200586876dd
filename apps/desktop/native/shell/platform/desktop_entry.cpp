#include "platform/desktop_entry.hpp"

namespace tarvo::shell {

std::string desktop_exec_argument(std::string_view argument) {
  // First the Exec quoting: the whole argument in double quotes, with '"', '`', '$' and '\'
  // escaped by a backslash, and '%' doubled since launchers expand field codes inside quotes too.
  std::string quoted = "\"";
  for (char c : argument) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
    if (c == '%') quoted += '%';
    quoted += c;
  }
  quoted += '"';
  // Then the escapes of a string value, which readers undo before the quoting.
  std::string value;
  for (char c : quoted) {
    switch (c) {
      case '\\': value += "\\\\"; break;
      case '\n': value += "\\n"; break;
      case '\t': value += "\\t"; break;
      case '\r': value += "\\r"; break;
      default: value += c;
    }
  }
  return value;
}

}  // namespace tarvo::shell
