/*
 * Tests the embedded asset lookup and unpacking. pack brotli-compresses text so that tables can be
 * built inside the test. find_asset must match exact paths only, with the root mapped to
 * /index.html. unpack_asset must reject a size mismatch, foreign bytes or truncated data.
 * with_security_policy must place the CSP meta tag first in the head, and every asset in the built
 * table must unpack.
 */
#include "assets/asset_store.hpp"

#include <brotli/encode.h>

#include <gtest/gtest.h>

#include <vector>

namespace tarvo::shell {
namespace {

std::vector<std::uint8_t> pack(std::string_view text) {
  // The buffer is the encoder's worst case for this input plus slack. size starts at the capacity,
  // comes back as the bytes actually written, and the resize keeps just those.
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  out.resize(size);
  return out;
}

TEST(AssetStore, FindsByExactPathWithRootAsIndex) {
  const auto a = pack("a"), b = pack("b");
  const EmbeddedAsset table[] = {{"/assets/x.js", "text/javascript", a, 1}, {"/index.html", "text/html", b, 1}};
  // Both "/" and the empty path resolve to the index entry, table[1].
  EXPECT_EQ(find_asset(table, "/"), &table[1]);
  EXPECT_EQ(find_asset(table, ""), &table[1]);
  EXPECT_EQ(find_asset(table, "/assets/x.js"), &table[0]);
  // Prefixes, near misses and a path with ".." all miss: no normalisation is done.
  for (auto missing : {"/assets", "/assets/x.j", "/index.htm", "/../index.html", "/nope"})
    EXPECT_EQ(find_asset(table, missing), nullptr) << missing;
}

TEST(AssetStore, UnpacksOnlyToTheRecordedSize) {
  const std::string text = "<!doctype html><html><head></head><body>hello</body></html>";
  const auto packed = pack(text);
  EXPECT_EQ(unpack_asset({"/index.html", "text/html", packed, text.size()}).value(), text);
  // A size that does not match, or bytes that are not brotli, is a damaged asset, not a page.
  EXPECT_FALSE(unpack_asset({"/index.html", "text/html", packed, text.size() - 1}));
  EXPECT_FALSE(unpack_asset({"/index.html", "text/html", packed, text.size() + 1}));
  const std::vector<std::uint8_t> junk = {1, 2, 3, 4, 5};
  EXPECT_FALSE(unpack_asset({"/index.html", "text/html", junk, 5}));
  // Dropping the last two bytes leaves an incomplete stream, which must fail even with the right
  // size.
  auto cut = std::vector<std::uint8_t>(packed.begin(), packed.end() - 2);
  EXPECT_FALSE(unpack_asset({"/index.html", "text/html", cut, text.size()}));
}

TEST(AssetStore, PolicyLeadsTheHead) {
  EXPECT_EQ(with_security_policy("<html><head><script src=x></script></head></html>", "default-src 'self'"),
            "<html><head><meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'self'\">"
            "<script src=x></script></head></html>");
}

TEST(AssetStore, TheBuiltPageIsEmbedded) {
  const auto* index = find_asset(embedded_assets(), "/index.html");
  ASSERT_NE(index, nullptr);
  auto html = unpack_asset(*index);
  ASSERT_TRUE(html);
  // The built page must contain the root div.
  EXPECT_NE(html->find("<div id=\"root\">"), std::string::npos);
  for (const auto& asset : embedded_assets()) EXPECT_TRUE(unpack_asset(asset)) << asset.path;
}

}  // namespace
}  // namespace tarvo::shell
