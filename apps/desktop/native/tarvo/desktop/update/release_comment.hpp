#pragma once
// What a release's signature vouches for besides the package bytes: its trusted comment, written
// by tarvo-release-sign as tab-separated name:value fields,
//   "timestamp:1767225600\tfile:tarvo-desktop\tversion:0.2.7\tsize:48213504".
// The signature is checked before anything in it is believed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::update {

struct ReleaseComment {
  std::optional<std::string> version;
  std::optional<std::uint64_t> size;  // the package's length in bytes
};

std::string write_release_comment(std::int64_t timestamp, std::string_view file, std::string_view version,
                                  std::uint64_t size);
// The fields it knows; a field that is missing, repeated or (for the size) not a number is none.
ReleaseComment read_release_comment(std::string_view comment);

}  // namespace tarvo::update
