#include "transfer/recv/unfinished_files.hpp"

#include "tarvo/core/util/transfer_id.hpp"
#include "transfer/recv/part_files.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;
using namespace tarvo;
using namespace tarvo::core;

namespace {

FileIdentity identity_in(const DirFd& dir, const std::string& relative) {
  auto facts = stat_beneath(dir, relative);
  EXPECT_TRUE(facts.ok() && *facts) << relative;
  return facts.ok() && *facts ? (*facts)->identity : FileIdentity{};
}

// A destination as a receive that ends for good leaves it: folders the transfer made, one with a
// verified file and the user's file in it, one empty, and one whose name someone else's empty
// folder took since; the user's own empty folder; the transfer's parts, one of them a link to a
// file elsewhere, another transfer's part; and the record.
struct LeftBehind {
  explicit LeftBehind(int n)
      : dest(fs::temp_directory_path() / fmt::format("tarvo-uf-{}-{}", ::getpid(), n)) {
    fs::remove_all(dest);
    for (const char* folder : {"tree", "empty", "theirs", "outside"})
      fs::create_directories(dest / folder);
    for (const char* file : {"tree/done", "tree/user.txt", "outside/keep"})
      std::ofstream(dest / file) << "bytes";
    id.fill(0x17);
    other.fill(0x18);
    ctx = std::make_unique<ReceiveContext>();
    ctx->dest = dest;
    ctx->dest_dir = std::move(*DirFd::open(dest));
    ctx->partial_dir = std::move(*open_dir_beneath(ctx->dest_dir, kPartialDir, true, 0700));
    ctx->sidecar_path = sidecar_path_for(dest, id);
    ctx->record_claims = std::make_shared<RecordClaims>();
    ctx->record_key = *record_key_for(ctx->dest_dir, transfer_id_hex(id));
    ctx->claim_mark = ctx->record_claims->claim(ctx->record_key);
    // The folder the record names as "swapped" went, and the user made another one there.
    fs::create_directory(dest / "swapped");
    const auto swapped = identity_in(ctx->dest_dir, "swapped");
    fs::rename(dest / "swapped", dest / "moved away");
    fs::create_directory(dest / "swapped");
    fs::remove(dest / "moved away");
    ctx->record.open(ctx->partial_dir, transfer_id_hex(id), 1 << 20, 3);
    EXPECT_TRUE(ctx->record.start({{{"e", "empty"}}, {}, 3, {}, {}}).ok());
    // Made while files arrived: in the journal.
    EXPECT_TRUE(
        ctx->record
            .change([&](ReceiveRecord::Changes& c) -> base::Result<void> {
              c.add({JournalEntry::Kind::made, 0, "tree", {}, identity_in(ctx->dest_dir, "tree")});
              c.add({JournalEntry::Kind::made, 0, "e", {}, identity_in(ctx->dest_dir, "empty")});
              c.add({JournalEntry::Kind::made, 0, "swapped", {}, swapped});
              c.add({JournalEntry::Kind::complete, 0, {}, {}, {}});
              return base::Ok{};
            })
            .ok());
    const auto partial = dest / kPartialDir;
    std::ofstream(partial / part_name(transfer_id_hex(id), 1)) << "cut off";
    fs::create_hard_link(dest / "outside" / "keep", partial / part_name(transfer_id_hex(id), 2));
    std::ofstream(partial / part_name(transfer_id_hex(other), 0)) << "another transfer's";
  }
  ~LeftBehind() { fs::remove_all(dest); }

  fs::path dest;
  TransferId id, other;
  std::unique_ptr<ReceiveContext> ctx;
};

}  // namespace

TEST(UnfinishedFiles, AnEndForGoodTakesAwayOnlyWhatTheTransferLeftUnfinished) {
  const char* ways[] = {"from the receive's context", "from the record found at start"};
  for (int way = 0; way < 2; ++way) {
    LeftBehind left(way);
    const auto partial = left.dest / kPartialDir;
    auto unfinished = way == 0
                          ? unfinished_files(*left.ctx)
                          : unfinished_files_found(left.ctx->record_claims, left.ctx->record_key,
                                                   left.ctx->dest_dir, left.ctx->partial_dir,
                                                   transfer_id_hex(left.id));
    if (way == 0) left.ctx.reset();  // what a waiting receive keeps is enough
    EXPECT_TRUE(discard(unfinished)) << ways[way];
    for (const fs::path& gone :
         {left.dest / "empty", partial / part_name(transfer_id_hex(left.id), 1),
          partial / record_base_name(transfer_id_hex(left.id)),
          partial / record_journal_name(transfer_id_hex(left.id))})
      EXPECT_FALSE(fs::exists(fs::symlink_status(gone))) << ways[way] << ": " << gone;
    for (const fs::path& kept :
         {left.dest / "tree" / "done", left.dest / "tree" / "user.txt",
          left.dest / "outside" / "keep", partial / part_name(transfer_id_hex(left.id), 2),
          partial / part_name(transfer_id_hex(left.other), 0)})
      EXPECT_TRUE(fs::is_regular_file(kept)) << ways[way] << ": " << kept;
    for (const char* folder : {"swapped", "theirs"})
      EXPECT_TRUE(fs::is_directory(left.dest / folder)) << folder;
  }
}

// A returning sender took the record up since: its receive goes on with what is there.
TEST(UnfinishedFiles, ARecordTakenUpSinceIsNotDiscarded) {
  LeftBehind left(2);
  auto unfinished = unfinished_files(*left.ctx);
  left.ctx->record_claims->claim(left.ctx->record_key);
  EXPECT_FALSE(discard(unfinished));
  EXPECT_TRUE(fs::exists(left.dest / kPartialDir / part_name(transfer_id_hex(left.id), 1)));
  EXPECT_TRUE(fs::exists(left.dest / "empty"));
}
