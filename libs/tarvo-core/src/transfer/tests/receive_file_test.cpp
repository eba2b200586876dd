#include "support/memory_stream.hpp"
#include "protocol/frame.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"
#include "transfer/recv/receive_file.hpp"
#include "transfer/recv/stall_watch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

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
    ctx_ = std::make_shared<ReceiveContext>();
    ctx_->dest = dest_;
    ctx_->dest_dir = std::move(*DirFd::open(dest_));
    ctx_->sidecar_path = sidecar_path_for(dest_, id_);
    ctx_->manifest = CompactManifest::from(
        {"Photos", {{"Photos/a.bin", file_.size(), 1700000000}, {"Photos/empty", 0, {}}}, {"Photos"}, file_.size()});
    ctx_->sidecar = {{{"Photos", "Photos (2)"}}, {}, 2, {}};
  }
  void TearDown() override { fs::remove_all(dest_); }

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
  Bytes on_disk() const {
    std::ifstream in(target(), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }
  void put_on_disk(const Bytes& b) {
    fs::create_directories(target().parent_path());
    std::ofstream(target(), std::ios::binary).write(reinterpret_cast<const char*>(b.data()),
                                                    static_cast<std::streamsize>(b.size()));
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
  std::ifstream in(ctx_->sidecar_path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, R"j({"rename":{"Photos":"Photos (2)"},"complete":[0],"total_files":2,"made":{}})j");
}

TEST_P(ReceiveFileTest, AStreamThatTricklesInIsVerifiedWhole) {
  // Pieces smaller than the header and not dividing anything: every read runs dry mid-frame.
  const std::size_t piece = GetParam() > kWholeFile ? 4093 : 3;
  auto out = run(stream_of(0, 0, file_), nullptr, piece);
  ASSERT_TRUE(out.result.ok()) << out.result.error().chain();
  EXPECT_EQ(out.verdict, (FileVerdict{0, true}));
  EXPECT_EQ(on_disk(), file_);
}

TEST_P(ReceiveFileTest, ResumesFromWhatIsOnDisk) {
  // The prefix spans pieces too.
  const std::uint64_t offset = file_.size() > kFilePiece ? kFilePiece + 300 * 1024 : file_.size() / 3;
  for (std::size_t local : {std::size_t{offset}, file_.size() - 1}) {
    // A local file longer than the offset is cut back to it first.
    Bytes prefix(file_.begin(), file_.begin() + static_cast<std::ptrdiff_t>(local));
    put_on_disk(prefix);
    ctx_->sidecar.complete = {};  // as the next Accept finds it: no longer whole
    auto before = transfer_->bytes_done.load();
    auto out = run(stream_of(0, offset, file_));
    ASSERT_TRUE(out.result.ok()) << out.result.error().chain();
    EXPECT_EQ(out.verdict, (FileVerdict{0, true}));
    EXPECT_EQ(on_disk(), file_);
    EXPECT_EQ(transfer_->bytes_done.load() - before, file_.size() - offset);
  }
}

TEST_P(ReceiveFileTest, AWholeFileNotYetRecordedIsVerifiedAgainFromDisk) {
  // What a crash leaves between two writes of the sidecar file: the file whole, no record of it.
  put_on_disk(file_);
  auto before = transfer_->bytes_done.load();
  auto out = run(stream_of(0, file_.size(), file_));
  ASSERT_TRUE(out.result.ok()) << out.result.error().chain();
  EXPECT_EQ(out.verdict, (FileVerdict{0, true}));
  EXPECT_EQ(on_disk(), file_);
  EXPECT_EQ(transfer_->bytes_done.load(), before);
  EXPECT_TRUE(ctx_->sidecar.complete.contains(0));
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
      {"resumed beyond the local file", stream_of(0, 1000, file_), "sender resumed beyond what we have", 0},
  };
  for (auto& c : cases) {
    auto out = run(c.input);
    ASSERT_FALSE(out.result.ok()) << c.name;
    EXPECT_EQ(out.result.error().message(), c.error) << c.name;
    EXPECT_EQ(out.verdict, (FileVerdict{c.index, false})) << c.name;
    EXPECT_EQ(transfer_->bytes_done.load(), 0u) << c.name;  // nothing of a refused file counts
  }
  EXPECT_EQ(transfer_->files_done.load(), 0u);
}

TEST_P(ReceiveFileTest, TheSidecarFileIsWrittenAtMostOncePerIntervalAndWhenAsked) {
  auto sidecar_text = [&] {
    std::ifstream in(ctx_->sidecar_path);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  ctx_->save_interval = std::chrono::hours(1);
  ASSERT_TRUE(run(stream_of(0, 0, file_)).result.ok());
  ASSERT_TRUE(run(stream_of(1, 0, Bytes{})).result.ok());
  // Both are verified and counted; the file lists the first only, until the interval has passed
  // or the phase ends.
  EXPECT_TRUE(ctx_->sidecar.complete.contains(1));
  EXPECT_EQ(transfer_->files_done.load(), 2u);
  EXPECT_EQ(sidecar_text(), R"j({"rename":{"Photos":"Photos (2)"},"complete":[0],"total_files":2,"made":{}})j");
  ASSERT_TRUE(save_sidecar(*ctx_, base::Clock::now()).ok());
  EXPECT_EQ(sidecar_text(), R"j({"rename":{"Photos":"Photos (2)"},"complete":[0,1],"total_files":2,"made":{}})j");
  EXPECT_EQ(ctx_->unsaved_files, 0u);
}

TEST_P(ReceiveFileTest, AMismatchEmptiesTheFileAndTakesBackItsBytes) {
  Digest wrong{};
  auto out = run(stream_of(0, 0, file_, wrong, id_));
  ASSERT_TRUE(out.result.ok()) << out.result.error().chain();
  EXPECT_EQ(out.verdict, (FileVerdict{0, false}));
  EXPECT_TRUE(on_disk().empty());
  EXPECT_EQ(transfer_->bytes_done.load(), 0u);
  EXPECT_EQ(transfer_->files_done.load(), 0u);
  EXPECT_FALSE(fs::exists(ctx_->sidecar_path));
}

TEST_P(ReceiveFileTest, AStreamThatEndsEarlyKeepsWhatArrived) {
  auto input = stream_of(0, 0, file_);
  input.resize(input.size() - 32 - 1000);
  auto out = run(input);
  ASSERT_FALSE(out.result.ok());
  EXPECT_EQ(out.result.error().message(), "stream ended early");
  EXPECT_FALSE(out.verdict);
  EXPECT_EQ(on_disk().size(), file_.size() - 1000);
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
  recv.file = target();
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
