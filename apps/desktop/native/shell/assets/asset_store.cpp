/*
 * Looks up and unpacks embedded assets. find_asset binary-searches the path-sorted table,
 * unpack_asset decompresses a Brotli stream into exactly the recorded size, and
 * with_security_policy puts the policy meta tag into an HTML page.
 */
#include "assets/asset_store.hpp"

#include <brotli/decode.h>

#include <algorithm>

namespace tarvo::shell {

const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  // lower_bound relies on the table being sorted by path; it returns the first entry not below
  // `path`, which is a match only if it is equal.
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
  if (it == table.end() || it->path != path) return nullptr;
  return &*it;
}

base::Result<std::string> unpack_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  std::size_t size = out.size();
  // One byte more than the recorded size, so a longer stream shows up as an error.
  std::string spare(1, '\0');
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return base::Error::msg("unpacking {}: out of memory", asset.path);
  std::size_t in_left = asset.brotli.size();
  const std::uint8_t* in = asset.brotli.data();
  std::size_t out_left = size;
  auto* next_out = reinterpret_cast<std::uint8_t*>(out.data());
  BrotliDecoderResult r =
      BrotliDecoderDecompressStream(state, &in_left, &in, &out_left, &next_out, nullptr);
  // The buffer filled with stream still left. One more decode into the spare byte tells a longer
  // stream, which writes that byte and is an error, from one that only needed another call to
  // finish.
  if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t spare_left = 1;
    auto* spare_out = reinterpret_cast<std::uint8_t*>(spare.data());
    r = BrotliDecoderDecompressStream(state, &in_left, &in, &spare_left, &spare_out, nullptr);
    if (spare_left == 0) r = BROTLI_DECODER_RESULT_ERROR;
  }
  BrotliDecoderDestroyInstance(state);
  // Success also requires the buffer to be filled exactly and all input consumed, so a short
  // stream or trailing bytes fail.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_left != 0 || in_left != 0)
    return base::Error::msg("unpacking {}: damaged asset", asset.path);
  return out;
}

std::string with_security_policy(std::string html, std::string_view policy) {
  const std::string meta =
      "<meta http-equiv=\"Content-Security-Policy\" content=\"" + std::string(policy) + "\">";
  auto head = html.find("<head>");
  if (head == std::string::npos) return meta + html;
  // 6 is the length of "<head>", so the meta tag becomes the head's first child; a page without
  // that tag gets the meta tag prepended to the whole text.
  html.insert(head + 6, meta);
  return html;
}

}  // namespace tarvo::shell
