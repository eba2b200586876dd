/*
 * Builds and reads the tab-separated `key:value` text that a release signature carries as its
 * trusted comment. The writer emits timestamp, file, version and size in a fixed order. The reader
 * pulls back only version and size, leaving each unset when it is absent or repeated, or, for
 * size, when it is not a plain decimal number.
 */
#include "tarvo/desktop/update/release_comment.hpp"

#include <fmt/format.h>

#include <charconv>

namespace tarvo::update {

namespace {

// The value of the field `name`; none when it is missing or given twice.
std::optional<std::string_view> field(std::string_view comment, std::string_view name) {
  std::optional<std::string_view> found;
  bool repeated = false;
  while (!comment.empty()) {
    auto tab = comment.find('\t');
    auto item = comment.substr(0, tab);
    comment = tab == std::string_view::npos ? std::string_view() : comment.substr(tab + 1);
    auto colon = item.find(':');
    // Items without a colon are skipped, and a value may itself contain colons because only the
    // first one splits name from value.
    if (colon == std::string_view::npos || item.substr(0, colon) != name) continue;
    // Once a match has been seen, every later match sets this, so a field given two or more times
    // yields none even though found holds the last value.
    repeated = found.has_value();
    found = item.substr(colon + 1);
  }
  if (repeated) return std::nullopt;
  return found;
}

}  // namespace

std::string write_release_comment(std::int64_t timestamp, std::string_view file, std::string_view version,
                                  std::uint64_t size) {
  return fmt::format("timestamp:{}\tfile:{}\tversion:{}\tsize:{}", timestamp, file, version, size);
}

ReleaseComment read_release_comment(std::string_view comment) {
  ReleaseComment out;
  if (auto version = field(comment, "version")) out.version = std::string(*version);
  if (auto size = field(comment, "size")) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(size->data(), size->data() + size->size(), n);
    // The whole value must be digits that fit: "12x" stops early, "" fails outright, and an
    // overflowing number reports an error, so each leaves size unset.
    if (ec == std::errc() && end == size->data() + size->size() && !size->empty()) out.size = n;
  }
  return out;
}

}  // namespace tarvo::update
