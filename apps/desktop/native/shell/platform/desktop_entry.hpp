#pragma once
// Writing values of freedesktop desktop entries.

#include <string>
#include <string_view>

namespace tarvo::shell {

// One argument of an Exec key, quoted as desktop entries require and escaped as a string value,
// so that launchers hand the program exactly `argument`.
std::string desktop_exec_argument(std::string_view argument);

}  // namespace tarvo::shell
