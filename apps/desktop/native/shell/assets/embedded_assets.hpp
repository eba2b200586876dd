#pragma once
// The built front end, compiled into the program by the asset build step.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tarvo::shell {

struct EmbeddedAsset {
  std::string_view path;                 // absolute, e.g. "/index.html"
  std::string_view mime;                 // Content-Type to serve it with
  std::span<const std::uint8_t> brotli;  // the file, brotli-compressed
  std::size_t size;                      // the file's size once decompressed
};

// Every asset of the page, sorted by path.
std::span<const EmbeddedAsset> embedded_assets();

}  // namespace tarvo::shell
