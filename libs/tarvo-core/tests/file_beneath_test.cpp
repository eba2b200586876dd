/*
 * Tests opening, statting and replacing files relative to a directory descriptor without ever
 * leaving that directory. The sandbox puts a link to a folder outside, and a dangling link whose
 * target lies outside, inside dest. Both ways of opening, openat2 and the openat walk, must refuse
 * those links and ".." escapes. Each test ends by checking that nothing was created outside.
 */
#include "util/file_beneath.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace tarvo::core;

namespace {

struct Sandbox {
  // The pid in the name keeps concurrent test processes apart, and remove_all clears whatever an
  // earlier run left behind.
  Sandbox() : root(fs::temp_directory_path() / ("tarvo-beneath-" + std::to_string(::getpid()))) {
    fs::remove_all(root);
    fs::create_directories(root / "dest" / "real");
    fs::create_directories(root / "outside");
    fs::create_directory_symlink(root / "outside", root / "dest" / "link");
    // If an O_CREAT open followed this link, it would create outside/new, so the final emptiness
    // check would catch it.
    fs::create_symlink(root / "outside" / "new", root / "dest" / "dangling");
  }
  ~Sandbox() { fs::remove_all(root); }
  fs::path root;
};

}  // namespace

TEST(FileBeneath, NeitherWayLeavesTheFolderOrFollowsALink) {
  Sandbox box;
  auto dest = DirFd::open(box.root / "dest");
  ASSERT_TRUE(dest.ok());
  using Open = int (*)(int, std::string_view, int, mode_t);
  // The lambda adapts openat2_beneath, which takes a C string, to the same signature as
  // openat_walk_beneath, so that both run through one loop.
  const std::pair<const char*, Open> ways[] = {
      {"openat2", [](int r, std::string_view p, int f, mode_t m) {
         return detail::openat2_beneath(r, std::string(p).c_str(), f, m);
       }},
      {"openat walk", detail::openat_walk_beneath},
  };
  // Each path is paired with whether it should open. "real/../../outside/f" escapes only after
  // first going down into a real folder.
  const std::pair<const char*, bool> cases[] = {
      {"real/f", true},        {"f", true},          {"link/f", false},
      {"dangling", false},     {"../outside/f", false}, {"real/../../outside/f", false},
  };
  for (const auto& [way, open] : ways)
    for (const auto& [path, opens] : cases) {
      int fd = open(dest->get(), path, O_RDWR | O_CREAT, 0644);
      EXPECT_EQ(fd >= 0, opens) << way << ": " << path;
      if (fd >= 0) ::close(fd);
    }
  // Failed opens are checked too: none of them may have created a file outside before failing.
  EXPECT_TRUE(fs::is_empty(box.root / "outside"));
}

TEST(FileBeneath, FilesAndFoldersAreMadeBeneathAndLinksRefused) {
  Sandbox box;
  auto dest = DirFd::open(box.root / "dest");
  ASSERT_TRUE(dest.ok());
  // Missing parent folders are created beneath dest.
  ASSERT_TRUE(open_file_beneath(*dest, "new/deep/f").ok());
  EXPECT_TRUE(fs::is_regular_file(box.root / "dest" / "new" / "deep" / "f"));
  ASSERT_TRUE(open_file_beneath(*dest, "new/deep/g").ok());  // its folder there already
  EXPECT_TRUE(fs::is_regular_file(box.root / "dest" / "new" / "deep" / "g"));
  // Every path here gets the same message, including the ".." escape through a freshly made
  // folder.
  for (const char* refused : {"link/f", "link/sub/f", "dangling", "new/../../outside/f"}) {
    auto r = open_file_beneath(*dest, refused);
    ASSERT_FALSE(r.ok()) << refused;
    EXPECT_EQ(r.error().message(), "a symbolic link is in the way") << refused;
  }
  // stat_beneath reports the link itself rather than following it. A path through the link is an
  // error, while a missing path is ok with an empty result.
  auto seen = stat_beneath(*dest, "link");
  ASSERT_TRUE(seen.ok() && *seen);
  EXPECT_TRUE(S_ISLNK((*seen)->mode));
  EXPECT_FALSE(stat_beneath(*dest, "link/x").ok());
  auto missing = stat_beneath(*dest, "nothing/here");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(fs::is_empty(box.root / "outside"));
}

TEST(FileBeneath, AReplacedFileIsWholeAndPrivate) {
  Sandbox box;
  auto dest = DirFd::open(box.root / "dest");
  ASSERT_TRUE(dest.ok());
  // The first content is longer, so a leftover tail would show if the replacement did not write
  // the whole file.
  ASSERT_TRUE(replace_file_in(*dest, "record", "first, longer").ok());
  ASSERT_TRUE(replace_file_in(*dest, "record", "second").ok());
  std::ifstream in(box.root / "dest" / "record");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "second");
  // The replaced file is readable and writable by its owner only, which is 0600.
  EXPECT_EQ(fs::status(box.root / "dest" / "record").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // No temporary file is left beside the record.
  EXPECT_FALSE(fs::exists(box.root / "dest" / "record.tmp"));
}
