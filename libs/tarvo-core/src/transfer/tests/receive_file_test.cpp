#include "transfer/recv/receive_file.hpp"
#include "protocol/frame.hpp"
#include "support/memory_stream.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/core/util/transfer_id.hpp"
#include "transfer/recv/stall_watch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

namespace fs = std::filesystem;
using namespace tarvo;
using namespace tarvo::core;
using test_streams::MemoryRecvStream;
using test_streams::MemorySendStream;
using Bytes = std::vector<std::uint8_t>;

namespace {

base::Runtime& receive_rt() {
  static base::Runtime r(2);
  return r;
}

Bytes content(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

Digest digest_of(const Bytes& b) {
  Blake3Hasher h;
  h.update(b);
  return h.finalize();
}

// Each case runs on a file that comes in pieces and on one small enough to come in whole.
class ReceiveFileTest : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    dest_ = fs::temp_directory_path() / fmt::format("tarvo-rf-{}-{}", ::getpid(), n_++);
    fs::remove_all(dest_);
    fs::create_directories(dest_);
    id_.fill(0x42);
    transfer_ = Transfer::create(id_, Direction::receive, net::SecretKey::generate().public_key(),
                                 "Photos", dest_);
    fresh_context();
  }
  void TearDown() override { fs::remove_all(dest_); }

  // The context of a new receive into the destination, its record written, nothing else made.
  void fresh_context() {
    ctx_ = std::make_shared<ReceiveContext>();
    ctx_->dest = dest_;
    ctx_->dest_dir = std::move(*DirFd::open(dest_));
    ctx_->partial_dir = std::move(*open_dir_beneath(ctx_->dest_dir, kPartialDir, true, 0700));
    ctx_->sidecar_path = sidecar_path_for(dest_, id_);
    ctx_->manifest = CompactManifest::from(
        {"Photos", {{"Photos/a.bin", file_.size(), 1700000000}, {"Photos/empty", 0, {}}}, {"Photos"}, file_.size()});
    const std::string_view names[] = {"Photos"};
    ctx_->record.open(ctx_->partial_dir, transfer_id_hex(id_), record_limit_for(names, 2), 2);
    EXPECT_TRUE(ctx_->record.start({{{"Photos", "Photos (2)"}}, {}, 2, {}, {}}).ok());
  }

  // A stream as the sender writes it: header frame, the bytes from offset, the digest.
  Bytes stream_of(std::uint32_t index, std::uint64_t offset, const Bytes& bytes, Digest digest,
                  TransferId id) {
    MemorySendStream s;
    EXPECT_TRUE(receive_rt().block_on(write_frame(s, FileHeader{id, index, offset})).ok());
    s.data.insert(s.data.end(), bytes.begin() + static_cast<std::ptrdiff_t>(offset), bytes.end());
    s.data.insert(s.data.end(), digest.begin(), digest.end());
    return s.data;
  }
  Bytes stream_of(std::uint32_t index, std::uint64_t offset, const Bytes& bytes) {
    return stream_of(index, offset, bytes, digest_of(bytes), id_);
  }

  struct Outcome {
    base::Result<void> result;
    std::optional<FileVerdict> verdict;
  };
  Outcome run(Bytes input, std::size_t* largest_read = nullptr, std::size_t piece = 0) {
    MemoryRecvStream recv{std::move(input)};
    recv.piece = piece;
    MemorySendStream send;
    auto r = receive_rt().block_on(receive_file(recv, send, ctx_, transfer_));
    if (largest_read) *largest_read = recv.largest_read;
    std::optional<FileVerdict> verdict;
    if (!send.data.empty()) {
      MemoryRecvStream back{send.data};
      auto v = receive_rt().block_on(read_frame<FileVerdict>(back));
      if (v.ok()) verdict = *v;
    }
    return {std::move(r), verdict};
  }

  fs::path target() const { return dest_ / "Photos (2)" / "a.bin"; }
  fs::path part() const { return dest_ / kPartialDir / part_name(transfer_id_hex(id_), 0); }
  static Bytes read_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  Bytes on_disk() const { return read_bytes(target()); }
  static void write_bytes(const fs::path& p, const Bytes& b) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }
  // What an earlier connection left of the file, and the offset its Accept gave for it.
  void put_part(const Bytes& b, std::uint64_t offered) {
    write_bytes(part(), b);
    ctx_->offers.reset({{0, offered}});
  }
  // The record as a later receive reads it back from disk.
  Sidecar record_on_disk() const {
    auto read = read_record_files(ctx_->partial_dir, transfer_id_hex(id_), 1 << 20);
    EXPECT_TRUE(read.ok()) << read.error().chain();
    return read.ok() ? *read : Sidecar{};
  }

  const Bytes file_ = content(GetParam(), 3);
  fs::path dest_;
  TransferId id_;
  std::shared_ptr<Transfer> transfer_;
  std::shared_ptr<ReceiveContext> ctx_;
  static inline int n_ = 0;
};

}  // namespace

TEST_P(ReceiveFileTest, ANewFileIsWrittenVerifiedAndRecorded) {
  auto out = run(stream_of(0, 0, file_));
  ASSERT_TRUE(out.result.ok()) << out.result.error().chain();
  EXPECT_EQ(out.verdict, (FileVerdict{0, true}));
  EXPECT_EQ(on_disk(), file_);
  EXPECT_EQ(transfer_->files_done.load(), 1u);
  EXPECT_EQ(transfer_->bytes_done.load(), file_.size());
  EXPECT_EQ(fs::last_write_time(target()).time_since_epoch(),
            std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(1700000000)))
                .time_since_epoch());
  EXPECT_FALSE(fs::exists(part()));
  // The folder it needed is the transfer's, and the record says both.
  auto record = record_on_disk();
  EXPECT_EQ(record.complete, IndexSet{0});
  EXPECT_EQ(record.made.size(), 1u);
  EXPECT_TRUE(record.made.contains("Photos"));
}

TEST_P(ReceiveFileTest, AStreamThatTricklesInIsVerifiedWhole) {
  // Pieces smaller than the header and not dividing anything: every read runs dry mid-frame.
  const std::size_t piece = GetParam() > kWholeFile ? 4093 : 3;
  auto out = run(stream_of(0, 0, file_), nullptr, piece);
  ASSERT_TRUE(out.result.ok()) << out.result.error().chain();
  EXPECT_EQ(out.verdict, (FileVerdict{0, true}));
  EXPECT_EQ(on_disk(), file_);
}

TEST_P(ReceiveFileTest, ResumesFromWhatItsPartHolds) {
  // The prefix spans pieces too.
  const std::uint64_t offset = file_.size() > kFilePiece ? kFilePiece + 300 * 1024 : file_.size() / 3;
  // A part longer than the offset (a connection that wrote on after its Accept) is cut back first;
  // one that holds the whole file needs only the digest.
  for (std::uint64_t held : {offset, file_.size() - 1, file_.size()}) {
    const std::uint64_t from = held == file_.size() ? held : offset;
    fs::remove(target());
    ctx_->record.keep_complete({});  // as the next Accept finds it: no longer whole
    put_part(Bytes(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(held)), from);
    EXPECT_FALSE(fs::exists(target())) << "an unverified file is never at its name";
    auto before = transfer_->bytes_done.load();
    auto out = run(stream_of(0, from, file_));
    ASSERT_TRUE(out.result.ok()) << out.result.error().chain();
    EXPECT_EQ(out.verdict, (FileVerdict{0, true}));
    EXPECT_EQ(on_disk(), file_);
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_EQ(transfer_->bytes_done.load() - before, file_.size() - from);
  }
}

// What stands at the final name and is not in the record is never written, cut or removed: the
// verified file keeps what is there when it holds the same bytes (a crash between the file's move
// and its line in the record leaves just that), else takes a numbered name beside it.
TEST_P(ReceiveFileTest, WhatStandsAtTheFinalNameIsNeverReplaced) {
  const fs::path elsewhere = dest_ / "elsewhere";
  write_bytes(elsewhere, Bytes{'k', 'e', 'e', 'p'});
  struct Case {
    const char* name;
    std::function<void()> put;
    const char* placed;  // none: what is there is kept as the file
  } cases[] = {
      {"the same bytes", [&] { write_bytes(target(), file_); }, nullptr},
      {"other bytes", [&] { write_bytes(target(), Bytes(40, 'u')); }, "a (2).bin"},
      {"a link", [&] { fs::create_symlink(elsewhere, target()); }, "a (2).bin"},
      {"a hard link", [&] { fs::create_hard_link(elsewhere, target()); }, "a (2).bin"},
      // Numbered as a folder's name is, after what stands there.
      {"a folder", [&] { fs::create_directories(target() / "inside"); }, "a.bin (2)"},
  };
  for (const auto& c : cases) {
    // The transfer's own folder, made by its first file.
    fs::remove_all(dest_ / "Photos (2)");
    fresh_context();
    ASSERT_TRUE(run(stream_of(1, 0, Bytes{})).result.ok());
    c.put();
    const auto before = fs::symlink_status(target()).type();
    const auto inode = [&] {
      struct stat st {};
      ::lstat(target().c_str(), &st);
      return st.st_ino;
    };
    const auto inode_before = inode();
    auto out = run(stream_of(0, 0, file_));
    ASSERT_TRUE(out.result.ok()) << c.name << ": " << out.result.error().chain();
    EXPECT_EQ(out.verdict, (FileVerdict{0, true})) << c.name;
    EXPECT_EQ(fs::symlink_status(target()).type(), before) << c.name;
    EXPECT_EQ(inode(), inode_before) << c.name;
    EXPECT_FALSE(fs::exists(part())) << c.name;
    EXPECT_EQ(read_bytes(elsewhere), (Bytes{'k', 'e', 'e', 'p'})) << c.name;
    auto record = record_on_disk();
    EXPECT_TRUE(record.complete.contains(0)) << c.name;
    if (!c.placed) {
      EXPECT_EQ(on_disk(), file_) << c.name;
      EXPECT_TRUE(record.placed.empty()) << c.name;
    } else {
      EXPECT_EQ(read_bytes(dest_ / "Photos (2)" / c.placed), file_) << c.name;
      EXPECT_EQ(record.placed, (std::map<std::uint32_t, std::string>{{0, c.placed}})) << c.name;
    }
  }
}

TEST_P(ReceiveFileTest, RefusesHeadersAndOffsetsItCannotServe) {
  TransferId other;
  other.fill(0x43);
  struct Case {
    const char* name;
    Bytes input;
    const char* error;
    std::uint32_t index;
  } cases[] = {
      {"other transfer", stream_of(0, 0, file_, digest_of(file_), other), "bad file header", 0},
      {"index out of range", stream_of(2, 0, file_), "bad file header", 2},
      {"an offset no Accept gave", stream_of(0, 1000, file_), "bad file header", 0},
      {"resumed beyond what its part holds", stream_of(0, 999, file_),
       "sender resumed beyond what we have", 0},
  };
  ctx_->offers.reset({{0, 999}});
  for (auto& c : cases) {
    auto out = run(c.input);
    ASSERT_FALSE(out.result.ok()) << c.name;
    EXPECT_EQ(out.result.error().message(), c.error) << c.name;
    EXPECT_EQ(out.verdict, (FileVerdict{c.index, false})) << c.name;
    EXPECT_EQ(transfer_->bytes_done.load(), 0u) << c.name;  // nothing of a refused file counts
  }
  EXPECT_EQ(transfer_->files_done.load(), 0u);
}

// The user takes away the transfer's half-received folder: the next file makes it again.
TEST_P(ReceiveFileTest, AFolderTakenAwayMeanwhileIsMadeAgain) {
  ASSERT_TRUE(run(stream_of(0, 0, file_)).result.ok());
  fs::remove_all(dest_ / "Photos (2)");
  auto out = run(stream_of(1, 0, Bytes{}));
  ASSERT_TRUE(out.result.ok()) << out.result.error().chain();
  EXPECT_EQ(out.verdict, (FileVerdict{1, true}));
  EXPECT_TRUE(fs::is_regular_file(dest_ / "Photos (2)" / "empty"));
  auto record = record_on_disk();
  ASSERT_TRUE(record.made.contains("Photos"));
  struct stat st {};
  ASSERT_EQ(::stat((dest_ / "Photos (2)").c_str(), &st), 0);
  EXPECT_EQ(record.made.at("Photos").inode, st.st_ino);
}

TEST_P(ReceiveFileTest, AMismatchEmptiesThePartAndTakesBackItsBytes) {
  const std::uint64_t offset = file_.size() / 2;
  put_part(Bytes(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(offset)), offset);
  Digest wrong{};
  auto out = run(stream_of(0, offset, file_, wrong, id_));
  ASSERT_TRUE(out.result.ok()) << out.result.error().chain();
  EXPECT_EQ(out.verdict, (FileVerdict{0, false}));
  EXPECT_EQ(fs::file_size(part()), 0u);
  EXPECT_FALSE(fs::exists(target()));
  EXPECT_EQ(transfer_->files_done.load(), 0u);
  EXPECT_TRUE(record_on_disk().complete.empty());
  // The file starts at 0 again: the offset of the Accept is no longer one it may start at.
  auto again = run(stream_of(0, offset, file_));
  EXPECT_EQ(again.result.error().message(), "bad file header");
  EXPECT_EQ(again.verdict, (FileVerdict{0, false}));
}

TEST_P(ReceiveFileTest, AStreamThatEndsEarlyKeepsWhatArrivedInItsPart) {
  auto input = stream_of(0, 0, file_);
  input.resize(input.size() - 32 - 1000);
  auto out = run(input);
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error().message(), "stream ended early");
  EXPECT_FALSE(out.verdict);
  EXPECT_EQ(fs::file_size(part()), file_.size() - 1000);
  EXPECT_FALSE(fs::exists(target()));
}

namespace {

// A file stream whose bytes come `piece` at a time and that pauses once `pause_at` of them came,
// as a slow link does. The read after the one that paused first waits (ten seconds at most) for
// the disk to hold what came before the pause, and notes what the disk and the transfer held.
struct PausingRecvStream {
  Bytes data;
  std::size_t piece = 64 * 1024;
  std::size_t pause_at = 0;
  fs::path file;
  const Transfer* transfer = nullptr;
  std::size_t pos = 0;
  int reads_after_pause = -1;
  std::uintmax_t seen_on_disk = 0;
  std::uint64_t seen_counted = 0;

  base::Task<base::Result<std::size_t>> read_some(std::span<std::uint8_t> b) {
    if (reads_after_pause < 0 && pos >= pause_at) {
      reads_after_pause = 0;
      co_await base::sleep(2 * kStoreWithin);
    } else if (reads_after_pause == 1) {
      for (auto until = base::Clock::now() + std::chrono::seconds(10); base::Clock::now() < until;) {
        std::error_code ec;
        seen_on_disk = fs::file_size(file, ec);
        seen_counted = transfer->bytes_done.load();
        if (!ec && seen_on_disk >= pause_at && seen_counted >= pause_at) break;
        co_await base::sleep(std::chrono::milliseconds(5));
      }
    }
    if (reads_after_pause >= 0) ++reads_after_pause;
    const auto n = std::min({b.size(), piece, data.size() - pos});
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, b.begin());
    pos += n;
    co_return n;
  }
  base::Task<base::Result<void>> read_exact(std::span<std::uint8_t> b) {
    for (std::size_t done = 0; done < b.size();) {
      auto got = co_await read_some(b.subspan(done));
      if (!got.ok()) co_return std::move(got).error();
      if (*got == 0) co_return base::Error("stream ended early");
      done += *got;
    }
    co_return base::Ok{};
  }
};

}  // namespace

// A piece that fills slowly goes to disk before it is full: what arrived before a pause is stored
// and counted while the rest of the piece is still on its way, so a reconnect resumes from there.
TEST_P(ReceiveFileTest, ASlowStreamIsStoredAndCountedAsItArrives) {
  if (file_.size() <= kWholeFile) GTEST_SKIP() << "a small file is stored whole";
  PausingRecvStream recv;
  recv.data = stream_of(0, 0, file_);
  recv.pause_at = 1u << 20;  // well within the first piece
  recv.file = part();
  recv.transfer = transfer_.get();
  MemorySendStream send;
  auto r = receive_rt().block_on(receive_file(recv, send, ctx_, transfer_));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_GE(recv.seen_on_disk, recv.pause_at - 64);  // all but the header frame
  EXPECT_GE(recv.seen_counted, recv.pause_at - 64);
  EXPECT_LT(recv.seen_counted, file_.size());
  EXPECT_EQ(on_disk(), file_);
  EXPECT_EQ(transfer_->bytes_done.load(), file_.size());
}

TEST_P(ReceiveFileTest, BuffersGrowOnlyWithWhatArrives) {
  auto input = stream_of(0, 0, file_);
  input.resize(input.size() - file_.size() - 32 + 10);  // the header and ten bytes of a large file
  std::size_t largest = 0;
  auto out = run(input, &largest);
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error().message(), "stream ended early");
  EXPECT_LE(largest, kFirstReadBytes);
}

TEST_P(ReceiveFileTest, ASecondStreamForAFileIsRefused) {
  // One stream holds the file; a verified one is not written again either.
  auto held = ctx_->claims.try_claim(0);
  auto busy = run(stream_of(0, 0, file_));
  ASSERT_FALSE(busy.result.ok());
  EXPECT_EQ(busy.result.error().message(), "file already being received");
  EXPECT_EQ(busy.verdict, (FileVerdict{0, false}));
  held.reset();
  ASSERT_TRUE(run(stream_of(0, 0, file_)).result.ok());
  Digest wrong{};
  auto again = run(stream_of(0, 0, file_, wrong, id_));
  ASSERT_FALSE(again.result.ok());
  EXPECT_EQ(again.result.error().message(), "file already received");
  EXPECT_EQ(on_disk(), file_);
}

TEST_P(ReceiveFileTest, AnEmptyFileIsCreatedAndVerified) {
  auto out = run(stream_of(1, 0, Bytes{}));
  ASSERT_TRUE(out.result.ok()) << out.result.error().chain();
  EXPECT_EQ(out.verdict, (FileVerdict{1, true}));
  EXPECT_TRUE(fs::exists(dest_ / "Photos (2)" / "empty"));
  EXPECT_EQ(fs::file_size(dest_ / "Photos (2)" / "empty"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Paths, ReceiveFileTest, ::testing::Values(2 * kFilePiece + 13, std::size_t{5000}),
                         [](const auto& param_info) { return param_info.param > kWholeFile ? "Pieces" : "Whole"; });

// Each buffer holds a small piece unasked; beyond it, what the bound has room for.
TEST(StreamBuffersTest, BuffersGrowWithinTheNodesBound) {
  auto bound = std::make_shared<PeerBudget>(64 * 1024, 64 * 1024);
  const auto peer = net::SecretKey::generate().public_key();
  std::vector<std::uint8_t> first, second, third;
  {
    StreamBuffers a(BudgetLease(bound, peer)), b(BudgetLease(bound, peer));
    EXPECT_EQ(a.grow(first, kFreePiece), kFreePiece);
    EXPECT_EQ(bound->held(), 0u);
    EXPECT_EQ(a.grow(first, 4 << 20), kFreePiece);  // more than the whole bound: unchanged
    EXPECT_EQ(a.grow(first, kFreePiece + 64 * 1024), kFreePiece + 64 * 1024);
    EXPECT_EQ(b.grow(second, 1 << 20), kFreePiece);  // the bound is taken: the small piece only
    EXPECT_FALSE(b.reserve(1));
  }
  EXPECT_EQ(bound->held(), 0u);  // given back with the streams
  StreamBuffers c(BudgetLease(bound, peer));
  EXPECT_EQ(c.grow(third, 32 * 1024), 32 * 1024u);
}

// A stream is given up at the second look that finds no new read, never at its first.
TEST(StallWatchTest, StopsOnlyStreamsThatStartedNoReadBetweenTwoLooks) {
  StallWatch watch(std::chrono::seconds(1));
  net::RecvStream quiet_stream, busy_stream;
  StallWatch::Watched quiet(watch, quiet_stream), busy(watch, busy_stream);
  watch.look();
  EXPECT_FALSE(quiet.stalled());
  busy.note_read();
  watch.look();
  EXPECT_TRUE(quiet.stalled());
  EXPECT_FALSE(busy.stalled());
  {
    net::RecvStream late_stream;
    StallWatch::Watched late(watch, late_stream);  // comes and goes between looks
    busy.note_read();
    watch.look();
    EXPECT_FALSE(late.stalled());
    EXPECT_FALSE(busy.stalled());
  }
  watch.look();
  EXPECT_TRUE(busy.stalled());
}
