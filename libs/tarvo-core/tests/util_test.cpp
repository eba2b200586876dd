/*
 * Unit tests for the transfer id's hex form and derivation and for the path helpers display_name
 * and is_safe_relative_path; each check streams its failing input into the message, so a broken
 * case names itself.
 */
#include "tarvo/core/util/paths.hpp"
#include "tarvo/core/util/transfer_id.hpp"

#include <gtest/gtest.h>

using namespace tarvo::core;
using tarvo::net::SecretKey;

TEST(TransferId, HexFormsRoundTrip) {
  TransferId zero{};
  EXPECT_EQ(transfer_id_hex(zero), std::string(32, '0'));
  TransferId id;
  // The bytes run 0xa0 to 0xaf, so every hex pair holds a letter and the upper-case copy really
  // differs from the output, which tests that parsing ignores case.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  auto hex = transfer_id_hex(id);
  std::string upper = hex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(parse_transfer_id(hex), id);
  EXPECT_EQ(parse_transfer_id(upper), id);
  // One digit short, one too many, a non-hex digit at the right length of 32, and the empty
  // string.
  for (std::string bad : {hex.substr(1), hex + "0", std::string(31, '0') + "g", std::string()})
    EXPECT_FALSE(parse_transfer_id(bad)) << bad;
  // Thirty digits plus two non-ASCII bytes make 32 bytes, so this is refused for its content and
  // not for its length.
  EXPECT_FALSE(parse_transfer_id(std::string(30, '0') + "\xC3\xA9"));
}

TEST(TransferId, DependsOnBothDevicesTheirOrderAndTheManifest) {
  auto a = SecretKey::generate().public_key();
  auto b = SecretKey::generate().public_key();
  Manifest m{"a", {{"a", 5, 1700000000}}, {}, 5};
  auto bytes = encode_manifest(m);
  auto id = derive_transfer_id(a, b, bytes);
  EXPECT_EQ(derive_transfer_id(a, b, bytes), id);
  // Swapping the two keys changes the id, so the derivation depends on their order and not only on
  // the pair.
  EXPECT_NE(derive_transfer_id(b, a, bytes), id);
  // A one-second change to a file's mtime changes the encoded manifest and with it the id.
  m.files[0].mtime = 1700000001;
  EXPECT_NE(derive_transfer_id(a, b, encode_manifest(m)), id);
}

TEST(DisplayName, TakesTheFinalComponent) {
  struct Case {
    const char* path;
    const char* name;
  } cases[] = {
      {"a/b", "b"},       {"a/b/", "b"},       {"a/b/.", "b"},   {"/x/photo.jpg", "photo.jpg"},
      {"", "untitled"},   {"/", "untitled"},   {"a/..", "untitled"}, {"..", "untitled"},
      {".", "untitled"},  {"dir\\..", "dir\\.."},  // a backslash is part of a name here
  };
  // "untitled" is the answer whenever no usable final component is left: empty input, the root, or
  // a path ending in "." or "..".
  for (auto c : cases) EXPECT_EQ(display_name(c.path), c.name) << c.path;
  EXPECT_EQ(display_name("dir/caf\xE9"), "caf\xEF\xBF\xBD");  // not UTF-8: replaced
}

TEST(SafeRelativePath, AcceptsOnlyPlainRelativePaths) {
  for (const char* ok : {"a/b.txt", "a\\b", "...", ":", " ", "a/b:c", "x"})
    EXPECT_TRUE(is_safe_relative_path(ok)) << ok;
  // Refused: empty, absolute with either separator, an empty component, a trailing separator, dot
  // segments, a letter-colon prefix and an embedded NUL; the last is built with an explicit length
  // of 3 so the NUL is not cut off.
  const std::string bad_paths[] = {"",     "/a",  "\\a", "a//b", "a/", "./a",
                                   "a/../b", "C:x", "x:",   "a\\..", std::string("a\0b", 3)};
  for (const auto& bad : bad_paths)
    EXPECT_FALSE(is_safe_relative_path(bad)) << bad;
}
