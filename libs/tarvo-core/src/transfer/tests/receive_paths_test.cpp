#include "transfer/recv/dest_paths.hpp"
#include "transfer/recv/manifest_check.hpp"
#include "transfer/recv/sidecar.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace tarvo::core;

namespace {

struct TempDir {
  TempDir() : path(fs::temp_directory_path() / fmt::format("tarvo-recv-{}-{}", ::getpid(), n++)) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  void touch(const std::string& name) const { std::ofstream(path / name) << "x"; }
  fs::path path;
  static inline int n = 0;
};

}  // namespace

TEST(Sidecar, WritesCompactlyAndReadsLeniently) {
  Sidecar s{{{"Photos", "Photos (2)"}}, {3, 1}, 3};
  EXPECT_EQ(write_sidecar(s), R"j({"rename":{"Photos":"Photos (2)"},"complete":[1,3],"total_files":3})j");
  EXPECT_EQ(*read_sidecar(write_sidecar(s)), s);

  auto merged = read_sidecar(R"( {"total_files":2,"extra":[1],"complete":[1,1,0],"rename":{}} )");
  ASSERT_TRUE(merged.ok()) << merged.error().chain();
  EXPECT_EQ(merged->complete, (IndexSet{0, 1}));

  for (const char* bad : {R"({"rename":{},"complete":[]})",
                          R"({"rename":{},"complete":[],"total_files":1,"total_files":1})",
                          R"({"rename":{"a":1},"complete":[],"total_files":1})",
                          R"({"rename":{},"complete":[-1],"total_files":1})",
                          R"({"rename":{},"complete":[4294967296],"total_files":1})",
                          R"({"rename":{},"complete":[],"total_files":1} x)", ""})
    EXPECT_FALSE(read_sidecar(bad).ok()) << bad;
}

TEST(DestPaths, ResolvesThroughTheRenameOfTheTopLevelName) {
  std::map<std::string, std::string> rename{{"Photos", "Photos (2)"}};
  EXPECT_EQ(resolve_dest_path("/d", rename, "Photos/2024/a.jpg"), fs::path("/d/Photos (2)/2024/a.jpg"));
  EXPECT_EQ(resolve_dest_path("/d", {}, "a.txt"), fs::path("/d/a.txt"));
  EXPECT_EQ(resolve_dest_path("/d", rename, "Other/a"), fs::path("/d/Other/a"));
  EXPECT_TRUE(path_is_inside("/d", "/d/a/b"));
  EXPECT_FALSE(path_is_inside("/d", "/d/../e"));
  EXPECT_FALSE(path_is_inside("/d", "/d"));
}

TEST(DestPaths, UniqueNamesCountUpAndKeepExtensions) {
  TempDir dir;
  dir.touch("report.pdf");
  EXPECT_EQ(unique_dest_name(dir.path, "report.pdf"), "report (2).pdf");
  dir.touch("report (2).pdf");
  EXPECT_EQ(unique_dest_name(dir.path, "report.pdf"), "report (3).pdf");
  dir.touch("archive.tar.gz");
  EXPECT_EQ(unique_dest_name(dir.path, "archive.tar.gz"), "archive.tar (2).gz");
  dir.touch(".bashrc");
  EXPECT_EQ(unique_dest_name(dir.path, ".bashrc"), ".bashrc (2)");
  fs::create_directory(dir.path / "photos.2024");
  EXPECT_EQ(unique_dest_name(dir.path, "photos.2024"), "photos.2024 (2)");
  EXPECT_EQ(unique_dest_name(dir.path, "new.txt"), "new.txt");
}

TEST(ManifestCheck, RefusesWhatAReceiverMustNotWrite) {
  struct Case {
    Manifest m;
    std::string error;  // empty: valid
  } cases[] = {
      {{"x", {}, {}, 0}, "empty transfer"},
      {{"x", {}, {"a", "a/b"}, 0}, ""},
      {{"x", {{"a", 1, {}}}, {}, 1}, ""},
      {{"x", {{"../x", 1, {}}}, {}, 1}, "unsafe path in manifest: ../x"},
      {{"x", {{"a\\..\\b", 1, {}}}, {}, 1}, "unsafe path in manifest: a\\..\\b"},
      {{"x", {{"ok", 1, {}}}, {"/abs"}, 1}, "unsafe path in manifest: /abs"},
      {{"x", {{"a/", 1, {}}, {"b/../c", 1, {}}}, {}, 2}, "unsafe path in manifest: a/"},
      {{"x", {{"a", 1, {}}, {"a", 2, {}}}, {}, 3}, "duplicate path in manifest: a"},
      {{"x", {{"a", 1, {}}}, {}, 2}, "manifest total of 2 bytes does not match its files (1 bytes)"},
      {{"x", {{"a", UINT64_MAX, {}}, {"b", 1, {}}}, {}, 0}, "manifest sizes overflow"},
      // What no destination can hold.
      {{std::string(256, 'r'), {{"a", 1, {}}}, {}, 1}, "root name too long in manifest"},
      {{std::string(255, 'r'), {{"d/" + std::string(255, 'n'), 1, {}}}, {}, 1}, ""},
      {{"x", {{"d/" + std::string(256, 'n'), 1, {}}}, {}, 1},
       "name too long in manifest: d/" + std::string(254, 'n') + "\u2026"},
      {{"x", {{".tarvo-partial/x.json", 1, {}}}, {}, 1}, "reserved name in manifest: .tarvo-partial/x.json"},
      {{"x", {}, {".tarvo-partial"}, 0}, "reserved name in manifest: .tarvo-partial"},
      {{"x", {{"a", 1, {}}, {"a/b", 1, {}}}, {}, 2}, "path is both a file and a folder in manifest: a"},
      {{"x", {{"a/b", 1, {}}}, {"a/b/c"}, 1}, "path is both a file and a folder in manifest: a/b"},
      {{"x", {{"a/b", 1, {}}, {"a/c", 1, {}}}, {"a", "e/f"}, 2}, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_manifest(c.m);
    if (c.error.empty()) {
      EXPECT_TRUE(r.ok()) << r.error().chain();
    } else {
      ASSERT_FALSE(r.ok()) << c.error;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(DestPaths, LocalNamesOfOneTransferStayDistinct) {
  TempDir dir;
  dir.touch("a");
  // "a" is taken on disk, so it moves; it must not move onto the manifest's own "a (2)".
  Manifest m{"2 items", {{"a", 1, {}}, {"a (2)", 1, {}}}, {}, 2};
  auto rename = choose_local_names(dir.path, m);
  EXPECT_EQ(rename, (std::map<std::string, std::string>{{"a", "a (3)"}}));
  Manifest free{"x", {{"x/y", 1, {}}}, {"x", "z"}, 1};
  EXPECT_TRUE(choose_local_names(dir.path, free).empty());
}

TEST(DestPaths, AResumedReceiveKeepsOnlyNamesThatCanBeItsOwnItems) {
  TempDir dir;
  dir.touch("victim.txt");
  dir.touch("a (2).txt");  // one byte: can be a partial of a.txt
  fs::create_directory_symlink(dir.path, dir.path / "d");
  const Manifest m{"3 items", {{"a.txt", 5, {}}, {"d/f", 1, {}}, {"big", 9, {}}}, {}, 15};
  const std::map<std::string, std::string> none;
  struct Case {
    const char* name;
    std::map<std::string, std::string> earlier;
    bool lost;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"recorded names stand", {{"a.txt", "a (2).txt"}}, false, {{"a.txt", "a (2).txt"}, {"d", "d (2)"}}},
      {"a name that is no variant of the item's", {{"a.txt", "victim.txt"}}, false, {{"d", "d (2)"}}},
      {"a name in the receiver's folder", {{"a.txt", ".tarvo-partial"}}, false, {{"d", "d (2)"}}},
      // Without the record, a.txt is free but a (2).txt says an earlier attempt went around it.
      {"lost record", {}, true, {{"d", "d (2)"}}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(choose_local_names(dir.path, m, &c.earlier, c.lost), c.expected) << c.name;
  dir.touch("a.txt");
  dir.touch("big");
  std::ofstream(dir.path / "big") << std::string(10, 'x');  // longer than the file: a user's
  EXPECT_EQ(choose_local_names(dir.path, m, &none, true),
            (std::map<std::string, std::string>{{"a.txt", "a (3).txt"}, {"big", "big (2)"}, {"d", "d (2)"}}));
}
