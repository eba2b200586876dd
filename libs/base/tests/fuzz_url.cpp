// Feeds arbitrary text to the URL parser and normaliser. A normalised URL is a fixed point: it
// normalises to itself, and parsing it gives parts that write the same text.
#include "tarvo/base/url.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo::base;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto url = parse_url(text); url.ok()) {
    (void)url->target();
    (void)url->bare_host();
    (void)url->effective_port();
  }
  auto normal = normalize_url(text);
  if (!normal.ok()) return 0;
  auto again = normalize_url(*normal);
  if (!again.ok() || *again != *normal) {
    std::fprintf(stderr, "normal form %s does not normalise to itself\n", normal->c_str());
    std::abort();
  }
  auto parsed = parse_url(*normal);
  if (!parsed.ok() || parsed->serialize() != *normal) std::abort();
  return 0;
}
