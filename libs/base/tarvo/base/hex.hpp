#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::base {

// Two lowercase hexadecimal digits per byte, in input order.
std::string hex_encode(std::span<const std::uint8_t> bytes);

// The value of one hexadecimal digit of either case, or -1.
int hex_digit_value(char c);

// Exactly 2*N hexadecimal digits of either case into N bytes; nullopt for anything else.
std::optional<std::vector<std::uint8_t>> hex_decode(std::string_view text);

}  // namespace tarvo::base
