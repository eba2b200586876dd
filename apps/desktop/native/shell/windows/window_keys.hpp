#pragma once
// Labels and page URLs of the drop windows, from their target keys.

#include <string>
#include <string_view>

namespace tarvo::shell {

// Every byte outside the unreserved set (letters, digits, '-', '.', '_', '~') as "%XX".
std::string percent_encode(std::string_view text);

// "drop-" and the key with '/' and ':' made '-'. Only a name: two keys may share it, so drop
// windows are found by their key.
std::string drop_label(std::string_view target_key);

// "/index.html?window=drop&target=" and the encoded key.
std::string drop_path(std::string_view target_key);

}  // namespace tarvo::shell
