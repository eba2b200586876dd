/*
 * Tests load_or_create_identity. On first start it writes a 64-digit lowercase hex key with mode
 * 0600, and later starts load the same key. It accepts surrounding white space and upper case.
 * Malformed files fail with a specific message and are left untouched. An unreadable file, or a
 * folder that cannot be searched, is an error rather than a reason to make a new key. A folder
 * that cannot be created is named in the error.
 */
#include "tarvo/core/identity/identity.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace tarvo::core;

namespace {

class IdentityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // counter_ gives each test in the process its own folder.
    dir_ = fs::temp_directory_path() / fmt::format("tarvo-identity-{}-{}", ::getpid(), counter_++);
    fs::remove_all(dir_);
  }
  void TearDown() override {
    // Owner permissions are restored first, so remove_all can enter a folder that a test made
    // unsearchable.
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::add);
    fs::remove_all(dir_);
  }
  fs::path key_file() const { return dir_ / "identity.key"; }
  void write_key_file(std::string_view text) {
    fs::create_directories(dir_);
    std::ofstream(key_file(), std::ios::binary) << text;
  }
  std::string read_key_file() const {
    std::ifstream in(key_file(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  static inline int counter_ = 0;
};

const std::string kHex = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

}  // namespace

TEST_F(IdentityTest, FirstStartWritesAPrivateKeyAndTheNextStartLoadsIt) {
  auto first = load_or_create_identity(dir_ / "nested");
  ASSERT_TRUE(first.ok()) << first.error().chain();
  auto text = [&] {
    std::ifstream in(first->key_file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.find_first_not_of("0123456789abcdef"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(first->key_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A single entry shows that the key was written without leaving a temporary file next to it.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "nested"), {}), 1);  // no temporary left

  auto second = load_or_create_identity(dir_ / "nested");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->secret.public_key(), first->secret.public_key());
}

TEST_F(IdentityTest, SurroundingWhiteSpaceAndUpperCaseLoadTheSameKey) {
  auto expected = parse_identity_text(kHex)->public_key();
  std::string upper = kHex;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Besides ASCII white space, U+3000 and U+2029 around the key are trimmed too.
  for (std::string text : {kHex + "\r\n", "  " + kHex + "\t ", upper, "\u3000" + kHex + "\u2029"}) {
    write_key_file(text);
    auto id = load_or_create_identity(dir_);
    ASSERT_TRUE(id.ok()) << id.error().chain();
    EXPECT_EQ(id->secret.public_key(), expected);
  }
}

TEST_F(IdentityTest, MalformedFilesFailAndAreNeverOverwritten) {
  struct Case {
    std::string text;
    const char* error;
  } cases[] = {
      {"\xEF\xBB\xBF" + kHex, "identity.key is malformed"},  // a byte order mark is not white space
      {kHex.substr(1), "identity.key is malformed"},
      {kHex + "0", "identity.key is malformed"},
      {"", "identity.key is malformed"},
      {kHex.substr(0, 63) + "g", "invalid digit found in string"},
      {kHex.substr(0, 62) + "\xC3\xA9", "invalid digit found in string"},
      {kHex.substr(0, 63) + "\xFF", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    write_key_file(c.text);
    auto id = load_or_create_identity(dir_);
    ASSERT_FALSE(id.ok()) << c.text;
    EXPECT_EQ(id.error().chain(), c.error);
    // The file still holds exactly what was written.
    EXPECT_EQ(read_key_file(), c.text);
  }
}

TEST_F(IdentityTest, AnUnreadableKeyFileIsAnErrorNotANewIdentity) {
  // Permission bits do not stop root, so a directory at the key's path makes it unreadable
  // instead.
  if (::geteuid() == 0) {
    // root reads everything: make the file unreadable another way, as a directory.
    fs::create_directories(key_file());
  } else {
    write_key_file(kHex);
    fs::permissions(key_file(), fs::perms::none);
  }
  auto id = load_or_create_identity(dir_);
  EXPECT_FALSE(id.ok());
  EXPECT_TRUE(fs::exists(key_file()));

  // A directory that cannot be searched hides whether the file exists: no key is made either.
  fs::remove_all(key_file());
  write_key_file(kHex);
  if (::geteuid() != 0) {
    // Without search permission the key file cannot be reached. The load must fail instead of
    // treating the key as missing and writing a new one.
    fs::permissions(dir_, fs::perms::owner_write, fs::perm_options::replace);
    EXPECT_FALSE(load_or_create_identity(dir_).ok());
    fs::permissions(dir_, fs::perms::owner_all, fs::perm_options::replace);
  }
  // In both branches the original key file is unchanged.
  EXPECT_EQ(read_key_file(), kHex);
}

TEST_F(IdentityTest, UncreatableDirectoryNamesThePath) {
  write_key_file("");
  // key_file() is a regular file, so a folder beneath it cannot be created, and the error names
  // that folder's path.
  auto id = load_or_create_identity(key_file() / "sub");
  ASSERT_FALSE(id.ok());
  EXPECT_EQ(id.error().message(), fmt::format("creating {}", (key_file() / "sub").string()));
}
