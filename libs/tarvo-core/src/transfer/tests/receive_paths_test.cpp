#include "transfer/recv/dest_paths.hpp"
#include "transfer/recv/manifest_check.hpp"
#include "transfer/recv/name_key.hpp"
#include "transfer/recv/receive_context.hpp"
#include "transfer/recv/receive_record.hpp"
#include "transfer/recv/sidecar.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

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
  Sidecar s{{{"Photos", "Photos (2)"}, {"\x01\"", "\x01\" (2)"}},
            {3, 1},
            3,
            {{"Photos", {2049, 77, 1700000000123456789}}},
            {{1, "b (2).txt"}}};
  EXPECT_EQ(write_sidecar(s),
            R"j({"rename":{"\u0001\"":"\u0001\" (2)","Photos":"Photos (2)"},"complete":[1,3],)j"
            R"j("total_files":3,"made":{"Photos":[2049,77,1700000000123456789]},)j"
            R"j("placed":{"1":"b (2).txt"}})j");
  EXPECT_EQ(*read_sidecar(write_sidecar(s)), s);
  // A record of an earlier version names nothing as made.
  auto old = read_sidecar(R"({"rename":{},"complete":[0],"total_files":1})");
  ASSERT_TRUE(old.ok()) << old.error().chain();
  EXPECT_TRUE(old->made.empty());

  auto merged = read_sidecar(R"( {"total_files":2,"extra":[1],"complete":[1,1,0],"rename":{}} )");
  ASSERT_TRUE(merged.ok()) << merged.error().chain();
  EXPECT_EQ(merged->complete, (IndexSet{0, 1}));

  for (const char* bad : {R"({"rename":{},"complete":[]})",
                          R"({"rename":{},"complete":[],"total_files":1,"total_files":1})",
                          R"({"rename":{"a":1},"complete":[],"total_files":1})",
                          R"({"rename":{},"complete":[-1],"total_files":1})",
                          R"({"rename":{},"complete":[4294967296],"total_files":1})",
                          R"({"rename":{},"complete":[],"total_files":1} x)",
                          R"({"rename":{},"complete":[],"total_files":1,"made":{"a":[1,2]}})",
                          R"({"rename":{},"complete":[],"total_files":1,"made":{"a":[1,2,-3]}})",
                          R"({"rename":{},"complete":[],"total_files":1,"placed":{"x":"a"}})",
                          R"({"rename":{},"complete":[],"total_files":1,"placed":{"1":2}})", ""})
    EXPECT_FALSE(read_sidecar(bad).ok()) << bad;
}

TEST(Sidecar, TheLongestRecordOfAnOfferFitsItsLimit) {
  // Every name as long as a name gets and escaped at six bytes a byte, every one renamed to its
  // longest numbered form and made, every file complete and placed under the longest name.
  const std::string name(255, '\x01');
  std::vector<std::string> names;
  Sidecar s;
  s.total_files = 3000;
  for (int i = 0; i < 50; ++i) {
    names.push_back(name.substr(0, 252) + fmt::format("{:03}", i));
    s.rename.emplace(names.back(), name.substr(0, 234) + "-18446744073709551615");
    s.made.emplace(names.back(), FileIdentity{UINT64_MAX, UINT64_MAX, UINT64_MAX});
  }
  for (std::uint32_t i = 0; i < s.total_files; ++i) {
    s.complete.insert(4294967295u - i);
    s.placed.emplace(4294967295u - i, name);
  }
  const std::vector<std::string_view> views(names.begin(), names.end());
  // The base, and a journal as long as the base before it is folded in.
  EXPECT_LE(2 * write_sidecar(s).size() + kJournalFloor, record_limit_for(views, s.total_files));

  // A record beyond its limit is not written.
  TempDir dir;
  auto partial = DirFd::open(dir.path);
  ASSERT_TRUE(partial.ok());
  ReceiveRecord record;
  EXPECT_EQ(record.open(*partial, std::string(32, 'a'), 1000, s.total_files),
            ReceiveRecord::Opened::missing);
  EXPECT_FALSE(record.start(s).ok());
  EXPECT_FALSE(fs::exists(dir.path / record_base_name(std::string(32, 'a'))));
}

TEST(NameKey, NamesAreOneWhereACaseInsensitiveDiskTakesThemAsOne) {
  const std::pair<const char*, const char*> same[] = {
      {"Report.TXT", "report.txt"}, {"a.", "a"}, {"a. . ", "a"}, {"\u00c4rger", "\u00e4RGER"},
      {"Stra\u00dfe", "STRASSE"}, {"\u00e9", "e\u0301"}, {"\u212a", "k"}, {"\u0131d", "ID"},
  };
  for (const auto& [a, b] : same) EXPECT_EQ(name_key(a), name_key(b)) << a << " / " << b;
  const std::pair<const char*, const char*> apart[] = {{"a", "b"}, {".a", "a"}, {"a b", "ab"}, {"\u00e4", "a"}};
  for (const auto& [a, b] : apart) EXPECT_NE(name_key(a), name_key(b)) << a << " / " << b;
}

TEST(DestPaths, ResolvesThroughTheRenameOfTheTopLevelName) {
  std::map<std::string, std::string> rename{{"Photos", "Photos (2)"}};
  EXPECT_EQ(local_relative_path(rename, "Photos/2024/a.jpg"), "Photos (2)/2024/a.jpg");
  EXPECT_EQ(local_relative_path(rename, "Photos"), "Photos (2)");
  EXPECT_EQ(local_relative_path({}, "a.txt"), "a.txt");
  EXPECT_EQ(local_relative_path(rename, "Other/a"), "Other/a");
  EXPECT_EQ(local_relative_path(rename, "Photos (2)/a"), "Photos (2)/a");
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

namespace {
// A path of `bytes` bytes, in folders of 200-byte names.
std::string long_path(std::size_t bytes) {
  std::string p;
  while (p.size() + 201 < bytes) p += std::string(200, 'f') + "/";
  return p + std::string(bytes - p.size(), 'n');
}


// The whole check over one manifest as a receive makes it while the offer is decoded; the
// refusal's message as the error.
tarvo::base::Result<void> validate_manifest(const Manifest& manifest) {
  ManifestCheck check;
  TARVO_TRY(decoded, decode_first_sender_message(
                         encode_sender_message(Offer{kProtocolVersion, {}, manifest, std::nullopt}), check));
  if (auto* refused = std::get_if<RefusedOffer>(&decoded)) {
    const auto& reason = refused->reason;
    return tarvo::base::Error(reason.kind == DeclineReason::Kind::other ? reason.text : "manifest too large");
  }
  return tarvo::base::Ok{};
}

}  // namespace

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
      // The receiver's own folder in every form a destination may take it in.
      {{"x", {{".TARVO-PARTIAL/x.json", 1, {}}}, {}, 1}, "reserved name in manifest: .TARVO-PARTIAL/x.json"},
      {{"x", {}, {".tarvo-partial."}, 0}, "reserved name in manifest: .tarvo-partial."},
      {{"x", {}, {".Tarvo-Partial "}, 0}, "reserved name in manifest: .Tarvo-Partial "},
      {{"x", {}, {"d", "d"}, 0}, "duplicate path in manifest: d"},
      // Names that only some destinations take as one are theirs to judge.
      {{"x", {{"a/Report.txt", 1, {}}, {"a/report.TXT", 1, {}}}, {}, 2}, ""},
      {{"x", {{"a", 1, {}}, {"a.", 1, {}}}, {}, 2}, ""},
      {{"x", {{"\u00e9", 1, {}}, {"e\u0301", 1, {}}}, {}, 2}, ""},
      {{"x", {{"A", 1, {}}, {"a/b", 1, {}}}, {}, 2}, ""},
      {{"x", {{"D/a", 1, {}}, {"d/b", 1, {}}}, {}, 2}, ""},
      // Paths as long as a file system opens them, also with a number added to the first name.
      {{"x", {{long_path(kMaxManifestPathBytes), 1, {}}}, {}, 1}, ""},
      {{"x", {{long_path(kMaxManifestPathBytes + 1), 1, {}}}, {}, 1},
       "path too long in manifest: " + long_path(kMaxManifestPathBytes + 1).substr(0, 256) + "\u2026"},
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

namespace {
// The names a receive chooses for a manifest's top-level items in `dir`.
LocalNames names_for(const fs::path& dir, const Manifest& m, const Sidecar* earlier = nullptr, bool folds = false) {
  auto dest = DirFd::open(dir);
  EXPECT_TRUE(dest.ok());
  return choose_local_names(dir, *dest, top_level_items(CompactManifest::from(m)), earlier, folds);
}

FileIdentity identity_of(const fs::path& p) {
  auto file = File::open_read(p);
  EXPECT_TRUE(file.ok());
  return file->facts()->identity;
}
}  // namespace

TEST(DestPaths, LocalNamesOfOneTransferStayDistinct) {
  TempDir dir;
  dir.touch("a");
  // "a" is taken on disk, so it moves; it must not move onto the manifest's own "a (2)", nor, where
  // the destination ignores case, onto its "A (2)".
  struct Case {
    const char* other;
    bool folds;
    const char* local;
  } cases[] = {{"a (2)", false, "a (3)"}, {"a (2)", true, "a (3)"}, {"A (2)", false, "a (2)"}, {"A (2)", true, "a (3)"}};
  for (const auto& c : cases) {
    Manifest m{"2 items", {{"a", 1, {}}, {c.other, 1, {}}}, {}, 2};
    EXPECT_EQ(names_for(dir.path, m, nullptr, c.folds).rename, (std::map<std::string, std::string>{{"a", c.local}}))
        << c.other << (c.folds ? " folded" : "");
  }
  // Nothing is made as the names are chosen: a folder waits for the first file in it.
  Manifest free{"x", {{"x/y", 1, {}}}, {"z"}, 1};
  auto names = names_for(dir.path, free);
  EXPECT_TRUE(names.rename.empty());
  EXPECT_TRUE(names.made.empty());
  EXPECT_FALSE(fs::exists(dir.path / "x"));
  EXPECT_FALSE(fs::exists(dir.path / "z"));
}

TEST(DestPaths, ANumberedNameStaysWithinTheLongestName) {
  TempDir dir;
  const std::string name = std::string(251, 'n') + ".txt", dotted = "." + std::string(254, 'e');
  for (const auto& n : {name, dotted}) {
    dir.touch(n);
    auto local = unique_dest_name(dir.path, n);
    EXPECT_LE(local.size(), kMaxNameBytes) << local;
    EXPECT_NE(local.find(" (2)"), std::string::npos) << local;
    EXPECT_EQ(local.front(), n.front());
  }
  EXPECT_TRUE(unique_dest_name(dir.path, name).ends_with(" (2).txt"));
}

TEST(DestPaths, ManyNamesThatNumberAlikeGetDistinctFreeNames) {
  // Names as long as a name gets, alike but for their end: cut to fit their numbers they are one
  // stem. All of them stand in the destination already, so every item needs a number, past the
  // last counted one too; each name chosen is free and none is chosen twice.
  TempDir dir;
  const std::string stem(240, 'x');
  Manifest m{"many", {}, {}, 0};
  for (int i = 0; i < 10'050; ++i) {
    m.files.push_back({stem + fmt::format("{:015}", i), 1, {}});
    m.total_bytes += 1;
    dir.touch(m.files.back().path);
  }
  auto names = names_for(dir.path, m);
  ASSERT_EQ(names.rename.size(), m.files.size());
  std::set<std::string> locals;
  for (const auto& [name, local] : names.rename) {
    EXPECT_LE(local.size(), kMaxNameBytes) << local;
    EXPECT_FALSE(fs::exists(dir.path / local)) << local;
    EXPECT_TRUE(locals.insert(local).second) << local;
  }
  EXPECT_TRUE(locals.contains((stem + std::string(15, '0')).substr(0, 251) + " (2)"));
  EXPECT_EQ(std::count_if(locals.begin(), locals.end(), [](const auto& l) { return l.find(" (") == std::string::npos; }),
            1);  // the one name with the time alone
}

TEST(DestPaths, AResumedReceiveKeepsOnlyTheItemsItMade) {
  TempDir dir;
  dir.touch("a (2).txt");
  dir.touch("b.txt");
  dir.touch("linked");
  fs::create_hard_link(dir.path / "linked", dir.path / "elsewhere");
  fs::create_directory(dir.path / "d");
  fs::create_directory_symlink(dir.path, dir.path / "l");
  const Manifest m{"5 items", {{"a.txt", 5, {}}, {"b.txt", 5, {}}, {"linked", 5, {}}, {"d/f", 1, {}}, {"l/f", 1, {}},
                               {"n.txt", 1, {}}}, {}, 18};
  const FileIdentity a = identity_of(dir.path / "a (2).txt"), d = identity_of(dir.path / "d");
  struct Case {
    const char* name;
    Sidecar earlier;
    std::map<std::string, std::string> rename;
  } cases[] = {
      {"made items keep their names; a name not made yet stands",
       {{{"a.txt", "a (2).txt"}, {"n.txt", "n (2).txt"}}, {}, 6, {{"a.txt", a}, {"d", d}}, {}},
       {{"a.txt", "a (2).txt"},
        {"b.txt", "b (2).txt"},
        {"linked", "linked (2)"},
        {"l", "l (2)"},
        {"n.txt", "n (2).txt"}}},
      // a.txt is free, and so no longer numbered.
      {"what the record does not say it made is someone else's",
       {{{"a.txt", "a (2).txt"}}, {}, 6, {}, {}},
       {{"b.txt", "b (2).txt"}, {"d", "d (2)"}, {"linked", "linked (2)"}, {"l", "l (2)"}}},
      {"another item's identity, a file with other links, a name that is no variant",
       {{{"a.txt", "b.txt"}},
        {},
        6,
        {{"a.txt", identity_of(dir.path / "b.txt")},
         {"linked", identity_of(dir.path / "linked")},
         {"d", a}},
        {}},
       {{"b.txt", "b (2).txt"}, {"d", "d (2)"}, {"linked", "linked (2)"}, {"l", "l (2)"}}},
  };
  for (const auto& c : cases) {
    auto names = names_for(dir.path, m, &c.earlier);
    EXPECT_EQ(names.rename, c.rename) << c.name;
    fs::remove(dir.path / "d (2)");
    fs::remove(dir.path / "l (2)");
  }
  // A new receive avoids everything there.
  EXPECT_EQ(names_for(dir.path, m).rename,
            (std::map<std::string, std::string>{{"b.txt", "b (2).txt"}, {"d", "d (2)"}, {"linked", "linked (2)"}, {"l", "l (2)"}}));
}
