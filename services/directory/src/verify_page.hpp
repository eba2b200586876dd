#pragma once
// The browser page where a person signs in by e-mail and name and approves or denies a user code.

#include <string>
#include <string_view>

namespace tarvo::directory {

std::string render_verify_form(std::string_view user_code, std::string_view message);
std::string render_verify_result(std::string_view message);

}  // namespace tarvo::directory
