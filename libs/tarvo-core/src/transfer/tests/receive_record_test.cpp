#include "transfer/recv/receive_record.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace tarvo;
using namespace tarvo::core;

namespace {

const std::string kId(32, 'b');

struct RecordDir {
  RecordDir()
      : path(fs::temp_directory_path() / fmt::format("tarvo-record-{}-{}", ::getpid(), n++)) {
    fs::remove_all(path);
    fs::create_directories(path);
    dir = std::move(*DirFd::open(path));
  }
  ~RecordDir() { fs::remove_all(path); }
  fs::path base() const { return path / record_base_name(kId); }
  fs::path journal() const { return path / record_journal_name(kId); }
  fs::path path;
  DirFd dir;
  static inline int n = 0;
};

base::Result<void> add(ReceiveRecord& record, std::vector<JournalEntry> entries) {
  return record.change([&](ReceiveRecord::Changes& c) -> base::Result<void> {
    for (auto& e : entries) c.add(std::move(e));
    return base::Ok{};
  });
}

}  // namespace

// Changes go to the journal in order and come back, applied to the base, when the record is read
// again; a line cut short by a crash is dropped, and the next change starts a line of its own.
TEST(ReceiveRecord, ChangesComeBackInOrderAndATornLineIsDropped) {
  RecordDir d;
  {
    ReceiveRecord record;
    EXPECT_EQ(record.open(d.dir, kId, 1 << 20, 4), ReceiveRecord::Opened::missing);
    ASSERT_TRUE(record.start({{{"Photos", "Photos (2)"}}, {}, 4, {}, {}}).ok());
    ASSERT_TRUE(add(record, {{JournalEntry::Kind::rename, 0, "Photos", "Photos (3)", {}},
                             {JournalEntry::Kind::made, 0, "Photos", {}, {1, 2, 3}},
                             {JournalEntry::Kind::complete, 2, {}, {}, {}},
                             {JournalEntry::Kind::placed, 2, {}, "a (2).jpg", {}}})
                    .ok());
    ASSERT_TRUE(add(record, {{JournalEntry::Kind::placed, 2, {}, {}, {}},
                             {JournalEntry::Kind::complete, 0, {}, {}, {}}})
                    .ok());
  }
  const Sidecar expected{{{"Photos", "Photos (3)"}}, {0, 2}, 4, {{"Photos", {1, 2, 3}}}, {}};
  std::ofstream(d.journal(), std::ios::app) << R"(["c",)";
  ReceiveRecord again;
  ASSERT_EQ(again.open(d.dir, kId, 1 << 20, 4), ReceiveRecord::Opened::read);
  EXPECT_EQ(again.read([](const Sidecar& s) { return s; }), expected);
  ASSERT_TRUE(add(again, {{JournalEntry::Kind::complete, 3, {}, {}, {}}}).ok());
  auto read = read_record_files(d.dir, kId, 1 << 20);
  ASSERT_TRUE(read.ok()) << read.error().chain();
  EXPECT_EQ(read->complete, (IndexSet{0, 2, 3}));

  // A record of another manifest, or longer than the limit, is not this receive's.
  ReceiveRecord other;
  EXPECT_EQ(other.open(d.dir, kId, 1 << 20, 5), ReceiveRecord::Opened::unreadable);
  ReceiveRecord longer;
  EXPECT_EQ(longer.open(d.dir, kId, fs::file_size(d.base()) + 4, 4),
            ReceiveRecord::Opened::unreadable);
}

// What keeping the record costs follows what changed: a change appends one short line, and the
// base is written anew only once the journal has grown past it, so that twenty thousand files
// verified one by one rewrite it a few times, not twenty thousand.
TEST(ReceiveRecord, TheBaseIsRewrittenOnlyWhenTheJournalHasOutgrownIt) {
  RecordDir d;
  constexpr std::uint32_t kFiles = 20'000;
  ReceiveRecord record;
  record.open(d.dir, kId, 16 << 20, kFiles);
  ASSERT_TRUE(record.start({{}, {}, kFiles, {}, {}}).ok());
  // A new base is a new file put in the old one's place.
  auto base_inode = [&] {
    struct stat st {};
    EXPECT_EQ(::stat(d.base().c_str(), &st), 0);
    return st.st_ino;
  };
  ino_t base = base_inode();
  int rewrites = 0;
  std::uint64_t longest_journal = 0;
  for (std::uint32_t i = 0; i < kFiles; ++i) {
    ASSERT_TRUE(add(record, {{JournalEntry::Kind::complete, i, {}, {}, {}}}).ok());
    if (auto now = base_inode(); now != base) ++rewrites, base = now;
    longest_journal = std::max<std::uint64_t>(longest_journal, fs::file_size(d.journal()));
  }
  EXPECT_GE(rewrites, 1);
  EXPECT_LE(rewrites, 5);
  EXPECT_LE(longest_journal, std::max<std::uint64_t>(fs::file_size(d.base()), kJournalFloor) + 16);
  auto read = read_record_files(d.dir, kId, 16 << 20);
  ASSERT_TRUE(read.ok()) << read.error().chain();
  EXPECT_EQ(read->complete.size(), kFiles);
}
