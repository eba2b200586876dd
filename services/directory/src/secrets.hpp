#pragma once
// Session tokens and device codes: random, handed out once, stored only as their hash.

#include <string>
#include <string_view>

namespace tarvo::directory {

// 32 random bytes as 64 hexadecimal characters.
std::string random_secret();
// The hash under which a secret is stored and looked up.
std::string secret_hash(std::string_view secret);
// Eight letters "BCDF-GHJK" from an alphabet without vowels and look-alikes.
std::string random_user_code();

}  // namespace tarvo::directory
