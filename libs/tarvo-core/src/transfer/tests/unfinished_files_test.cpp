#include "transfer/recv/unfinished_files.hpp"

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

}  // namespace

// A cancel takes away the unfinished files of the items this transfer made, and only those: a
// file that stood there before, or that took the place of what the transfer made, stays, and so
// does every verified file.
TEST(UnfinishedFiles, ACancelRemovesOnlyWhatTheTransferMadeAndDidNotFinish) {
  const fs::path dest = fs::temp_directory_path() / fmt::format("tarvo-uf-{}", ::getpid());
  fs::remove_all(dest);
  for (const char* folder : {"tree/sub", "gone", "other"}) fs::create_directories(dest / folder);
  for (const char* file : {"mine.txt", "theirs.txt", "swapped (2).txt", "stand-in", "tree/done", "tree/part",
                           "gone/a", "other/x"})
    std::ofstream(dest / file) << "bytes";
  auto held = std::make_unique<ReceiveContext>();
  ReceiveContext& ctx = *held;
  ctx.dest = dest;
  ctx.dest_dir = std::move(*DirFd::open(dest));
  TransferId id;
  id.fill(0x17);
  ctx.sidecar_path = sidecar_path_for(dest, id);
  ctx.manifest = CompactManifest::from({"6 items",
                                        {{"gone/a", 5, {}},
                                         {"mine.txt", 5, {}},
                                         {"other/x", 5, {}},
                                         {"swapped.txt", 5, {}},
                                         {"theirs.txt", 5, {}},
                                         {"tree/done", 5, {}},
                                         {"tree/part", 5, {}}},
                                        {"tree/sub"},
                                        35});
  // "theirs.txt" and "other" stood there before and were never the transfer's; what stands at
  // "swapped (2).txt" is not what the transfer made there.
  ctx.sidecar = {{{"swapped.txt", "swapped (2).txt"}},
                 {5},
                 7,
                 {{"gone", identity_in(ctx.dest_dir, "gone")},
                  {"mine.txt", identity_in(ctx.dest_dir, "mine.txt")},
                  {"swapped.txt", identity_in(ctx.dest_dir, "stand-in")},
                  {"tree", identity_in(ctx.dest_dir, "tree")}}};
  ASSERT_TRUE(store_sidecar(ctx).ok());

  auto unfinished = unfinished_files(ctx);
  held.reset();  // what a waiting receive keeps is enough
  discard(unfinished);

  for (const char* gone : {"mine.txt", "tree/part", "tree/sub", "gone", ".tarvo-partial"})
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest / gone))) << gone;
  for (const char* kept : {"theirs.txt", "swapped (2).txt", "stand-in", "tree/done", "other/x"})
    EXPECT_TRUE(fs::is_regular_file(dest / kept)) << kept;
  fs::remove_all(dest);
}
