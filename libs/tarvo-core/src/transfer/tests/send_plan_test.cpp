/*
 * Tests build_send_plan, which turns chosen paths into a manifest (root name, relative file paths
 * with sizes and mtimes, directories, total bytes) plus a sources list that runs parallel to the
 * manifest's files. Each test gets a fresh canonical folder from the fixture, builds a tree in it
 * with file and dir, and calls plan. The cases cover the walk order, how links are treated, how
 * several items are named, names that are not UTF-8, mtimes before 1970, and the errors for
 * nothing chosen, missing paths, clashing names and unreadable folders.
 */
#include "transfer/send/send_plan.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <random>

using namespace tarvo;
using namespace tarvo::core;
namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

namespace {

// A fresh folder per test, removed afterwards.
class SendPlanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A random suffix keeps repeated or parallel runs from sharing a folder.
    root_ = fs::path(::testing::TempDir()) /
            ("send_plan_" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
    // Made canonical so that expected paths built from root_ compare equal to the resolved,
    // absolute sources the plan reports.
    root_ = fs::canonical(root_);
  }
  void TearDown() override {
    std::error_code ec;
    // Owner rights are added back first so remove_all can enter a folder a test locked; the
    // error_code overloads keep teardown from throwing.
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(root_, ec);
  }

  // Parent folders are created as needed; with no content the file is left empty, zero bytes long.
  fs::path file(const fs::path& rel, std::string_view content = {}) {
    auto p = root_ / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  fs::path dir(const fs::path& rel) {
    fs::create_directories(root_ / rel);
    return root_ / rel;
  }

  base::Result<SendPlan> plan(std::vector<fs::path> paths) { return build_send_plan(paths); }

  // Returns the manifest's file paths in manifest order, for order-sensitive and unordered
  // matchers alike.
  static std::vector<std::string> file_paths(const SendPlan& p) {
    std::vector<std::string> out;
    for (const auto& f : p.manifest.files) out.push_back(f.path);
    return out;
  }

  fs::path root_;
};

}  // namespace

TEST_F(SendPlanTest, OneFile) {
  auto f = file("report.pdf", "12345");
  auto p = plan({f});
  ASSERT_TRUE(p.ok()) << p.error().chain();
  EXPECT_EQ(p->manifest.root_name, "report.pdf");
  ASSERT_EQ(p->manifest.files.size(), 1u);
  EXPECT_EQ(p->manifest.files[0].path, "report.pdf");
  EXPECT_EQ(p->manifest.files[0].size, 5u);
  EXPECT_TRUE(p->manifest.files[0].mtime.has_value());
  EXPECT_TRUE(p->manifest.dirs.empty());
  EXPECT_EQ(p->manifest.total_bytes, 5u);
  EXPECT_THAT(p->sources, ElementsAre(f));
}

TEST_F(SendPlanTest, EmptyFolderIsListedAsADirectory) {
  auto p = plan({dir("Photos")});
  ASSERT_TRUE(p.ok()) << p.error().chain();
  EXPECT_EQ(p->manifest.root_name, "Photos");
  EXPECT_TRUE(p->manifest.files.empty());
  EXPECT_THAT(p->manifest.dirs, ElementsAre("Photos"));
  EXPECT_EQ(p->manifest.total_bytes, 0u);
}

TEST_F(SendPlanTest, NestedFoldersWalkDepthFirstWithEachDirectoryBeforeItsContents) {
  file("Photos/a.jpg", "aaa");
  file("Photos/2024/b.jpg", "bb");
  file("Photos/2024/deep/empty.txt");
  dir("Photos/empty");
  auto p = plan({root_ / "Photos"});
  ASSERT_TRUE(p.ok()) << p.error().chain();
  const auto& m = p->manifest;
  ASSERT_FALSE(m.dirs.empty());
  // The chosen folder comes first; the others are compared unordered, since only
  // parent-before-child order is pinned down.
  EXPECT_EQ(m.dirs[0], "Photos");
  EXPECT_THAT(m.dirs,
              UnorderedElementsAre("Photos", "Photos/2024", "Photos/2024/deep", "Photos/empty"));
  auto before = [&](const std::string& a, const std::string& b) {
    return std::find(m.dirs.begin(), m.dirs.end(), a) < std::find(m.dirs.begin(), m.dirs.end(), b);
  };
  EXPECT_TRUE(before("Photos/2024", "Photos/2024/deep"));
  EXPECT_THAT(file_paths(*p),
              UnorderedElementsAre("Photos/a.jpg", "Photos/2024/b.jpg", "Photos/2024/deep/empty.txt"));
  // 3 + 2 + 0 bytes from a.jpg, b.jpg and the empty file.
  EXPECT_EQ(m.total_bytes, 5u);
  // sources[i] is the file behind files[i].
  ASSERT_EQ(p->sources.size(), m.files.size());
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    // Manifest paths begin with the chosen folder's name, and that folder sits directly in root_,
    // so root_ / path rebuilds each source.
    EXPECT_EQ(p->sources[i], root_ / m.files[i].path);
    EXPECT_EQ(fs::file_size(p->sources[i]), m.files[i].size);
  }
  // The same tree gives the same plan.
  auto again = plan({root_ / "Photos"});
  ASSERT_TRUE(again.ok());
  // Walking the same tree twice must give an equal manifest, so ordering depends on nothing that
  // changes between runs.
  EXPECT_EQ(again->manifest, m);
}

TEST_F(SendPlanTest, LinksInsideAFolderAreSkipped) {
  auto target = file("outside.txt", "x");
  dir("outside_dir");
  dir("Links");
  fs::create_symlink(target, root_ / "Links/to_file");
  fs::create_directory_symlink(root_ / "outside_dir", root_ / "Links/to_dir");
  fs::create_symlink(root_ / "missing", root_ / "Links/dangling");
  auto p = plan({root_ / "Links"});
  ASSERT_TRUE(p.ok()) << p.error().chain();
  // The file link, the folder link and the dangling link all leave nothing behind; only the chosen
  // folder itself is listed.
  EXPECT_THAT(p->manifest.dirs, ElementsAre("Links"));
  EXPECT_TRUE(p->manifest.files.empty());
}

TEST_F(SendPlanTest, AChosenLinkIsFollowedAndNamedAfterItsTarget) {
  auto target = file("real/report.pdf", "abc");
  fs::create_symlink(target, root_ / "shortcut");
  file("album/p.jpg", "1");
  fs::create_directory_symlink(root_ / "album", root_ / "album_link");

  auto p = plan({root_ / "shortcut"});
  ASSERT_TRUE(p.ok()) << p.error().chain();
  // The root name comes from the link's target, not from the link.
  EXPECT_EQ(p->manifest.root_name, "report.pdf");
  EXPECT_THAT(file_paths(*p), ElementsAre("report.pdf"));
  EXPECT_THAT(p->sources, ElementsAre(target));

  auto d = plan({root_ / "album_link"});
  ASSERT_TRUE(d.ok()) << d.error().chain();
  EXPECT_EQ(d->manifest.root_name, "album");
  EXPECT_THAT(file_paths(*d), ElementsAre("album/p.jpg"));
  EXPECT_THAT(d->sources, ElementsAre(root_ / "album/p.jpg"));
}

TEST_F(SendPlanTest, SeveralItemsKeepTheirOrderAndAreCountedAsItems) {
  auto a = file("one/z.txt", "zz");
  auto b = dir("two");
  file("two/inner.txt", "i");
  auto c = file("three.txt");  // an empty file
  auto p = plan({a, b, c});
  ASSERT_TRUE(p.ok()) << p.error().chain();
  EXPECT_EQ(p->manifest.root_name, "3 items");
  // Each item's paths start at its own name, so the file in one/ appears as z.txt.
  EXPECT_THAT(file_paths(*p), ElementsAre("z.txt", "two/inner.txt", "three.txt"));
  EXPECT_THAT(p->manifest.dirs, ElementsAre("two"));
  EXPECT_EQ(p->manifest.files[2].size, 0u);
  EXPECT_EQ(p->manifest.total_bytes, 3u);
  // Totals 2 + 1 + 0 bytes.
  EXPECT_THAT(p->sources, ElementsAre(a, root_ / "two/inner.txt", c));
}

TEST_F(SendPlanTest, UnicodeNamesAndBytesThatAreNotUtf8) {
  file("Fotos \xF0\x9F\x93\xB7/\xC3\xA9t\xC3\xA9.txt", "e");
  file("Fotos \xF0\x9F\x93\xB7/bad\xFFname", "b");
  auto p = plan({root_ / "Fotos \xF0\x9F\x93\xB7"});
  ASSERT_TRUE(p.ok()) << p.error().chain();
  EXPECT_EQ(p->manifest.root_name, "Fotos \xF0\x9F\x93\xB7");
  // The 0xFF byte cannot appear in UTF-8, so the manifest path holds a three-byte substitute in
  // its place.
  EXPECT_THAT(file_paths(*p), UnorderedElementsAre("Fotos \xF0\x9F\x93\xB7/\xC3\xA9t\xC3\xA9.txt",
                                                   "Fotos \xF0\x9F\x93\xB7/bad\xEF\xBF\xBDname"));
  // The source keeps the name's real bytes.
  for (const auto& s : p->sources) EXPECT_TRUE(fs::exists(s)) << s;
}

TEST_F(SendPlanTest, FileFromBefore1970HasNoMtime) {
  auto f = file("old.txt", "o");
  // Both access and modification times are set one day (86400 s) before the epoch.
  struct timespec times[2] = {{-86400, 0}, {-86400, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
  file("dir/old.txt", "o");
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "dir/old.txt").c_str(), times, 0), 0);

  // One chosen directly and one found while walking, so both ways of reading an mtime are checked.
  auto p = plan({f, root_ / "dir"});
  ASSERT_TRUE(p.ok()) << p.error().chain();
  ASSERT_EQ(p->manifest.files.size(), 2u);
  for (const auto& e : p->manifest.files) {
    EXPECT_EQ(e.mtime, std::nullopt) << e.path;
    EXPECT_EQ(e.size, 1u);
  }
}

TEST_F(SendPlanTest, NothingChosenAndAMissingPath) {
  EXPECT_EQ(build_send_plan({}).error().message(), "nothing to send");

  // A missing path is named as the caller gave it.
  auto cwd = fs::current_path();
  // Relative paths are resolved against the working directory, which is restored before any
  // assertion can end the test early.
  fs::current_path(root_);
  file("here.txt");
  // The first path exists, so the error must come from the second and name it exactly as given.
  auto missing = plan({"here.txt", "nope/gone.txt"});
  // A relative path that exists resolves to an absolute source.
  auto relative = plan({"here.txt"});
  fs::current_path(cwd);
  ASSERT_TRUE(relative.ok()) << relative.error().chain();
  EXPECT_THAT(relative->sources, ElementsAre(root_ / "here.txt"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "nope/gone.txt not found");
  ASSERT_NE(missing.error().cause(), nullptr);
  // The cause carries the operating system's own error text.
  EXPECT_EQ(missing.error().cause()->message(), "No such file or directory");
}

TEST_F(SendPlanTest, TwoChosenItemsWithTheSameNameAreRefused) {
  auto a = file("a/notes.txt", "1");
  auto b = file("b/notes.txt", "2");
  auto p = plan({a, b});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().message(), "more than one chosen item is named notes.txt");

  // A folder and a file of one name would collide as well; so would one path chosen twice.
  dir("c/notes.txt");
  EXPECT_FALSE(plan({a, root_ / "c/notes.txt"}).ok());
  EXPECT_FALSE(plan({a, a}).ok());
  // Different names are fine.
  EXPECT_TRUE(plan({a, file("b/other.txt")}).ok());
}

TEST_F(SendPlanTest, UnreadableSubfolderFailsTheWholePlan) {
  // Permission bits do not stop the superuser, so the folder could not be locked.
  if (::geteuid() == 0) GTEST_SKIP() << "permissions do not bind the superuser";
  file("top/ok.txt", "x");
  auto locked = dir("top/locked");
  file("top/locked/secret.txt", "s");
  fs::permissions(locked, fs::perms::none);
  auto p = plan({root_ / "top"});
  // Rights are given back right after planning, before an assertion can stop the test.
  fs::permissions(locked, fs::perms::owner_all);
  ASSERT_FALSE(p.ok());
  // An unreadable subfolder fails the plan with its path and the OS error instead of being
  // skipped.
  EXPECT_EQ(p.error().message(),
            "IO error for operation on " + locked.string() + ": Permission denied");
}
