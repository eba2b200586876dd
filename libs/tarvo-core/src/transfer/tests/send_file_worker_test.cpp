#include "support/memory_stream.hpp"
#include "protocol/frame.hpp"
#include "tarvo/base/async/ending_with.hpp"
#include "tarvo/base/async/join.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/net/close_reason.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "transfer/send/send_file_worker.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <mutex>

namespace fs = std::filesystem;
using namespace tarvo;
using namespace tarvo::core;
using Bytes = std::vector<std::uint8_t>;

namespace {

base::Runtime& send_rt() {
  static base::Runtime r(2);
  return r;
}

// A pooled piece a stream still holds, with the bytes it had when it was written and the stream
// offset after it.
struct HeldPiece {
  net::PieceBuffer piece;
  Bytes written;
  std::uint64_t end = 0;
};

// A connection whose streams record what the worker writes and answer scripted verdicts. With
// `hold_pieces` its streams keep every pooled piece, as a real one does until the peer
// acknowledges it; otherwise they drop it at once, so the next piece reuses its buffer. Nothing is
// acknowledged unless a test calls a stream's watch.
struct ScriptedConnection {
  struct State {
    std::vector<std::optional<bool>> verdicts;  // none: the peer answers nothing
    std::vector<std::shared_ptr<Bytes>> streams;
    bool hold_pieces = false;
    std::mutex mutex;  // guards `held` and `watches`, which a test may use from another task
    std::vector<HeldPiece> held;
    std::vector<std::function<void(std::uint64_t)>> watches;  // one per stream
  };

  struct SendHalf {
    std::shared_ptr<Bytes> out;
    std::shared_ptr<State> state;
    base::Task<base::Result<void>> write_all(std::span<const std::uint8_t> b) {
      out->insert(out->end(), b.begin(), b.end());
      co_return base::Ok{};
    }
    base::Task<base::Result<void>> write_owned(std::vector<std::uint8_t> b) {
      out->insert(out->end(), b.begin(), b.end());
      co_return base::Ok{};
    }
    base::Task<base::Result<void>> write_owned(net::PieceBuffer b) {
      out->insert(out->end(), b.bytes().begin(), b.bytes().end());
      if (state->hold_pieces) {
        Bytes written(b.bytes().begin(), b.bytes().end());
        std::lock_guard lock(state->mutex);
        state->held.push_back({std::move(b), std::move(written), out->size()});
      }
      co_return base::Ok{};
    }
    base::Task<base::Result<void>> finish() { co_return base::Ok{}; }
    void watch_acknowledged(std::function<void(std::uint64_t)> watch) {
      std::lock_guard lock(state->mutex);
      state->watches.push_back(std::move(watch));
    }
  };

  std::shared_ptr<State> state = std::make_shared<State>();

  base::Task<base::Result<std::pair<SendHalf, test_streams::MemoryRecvStream>>> open_bi() {
    auto out = std::make_shared<Bytes>();
    auto n = state->streams.size();
    state->streams.push_back(out);
    test_streams::MemoryRecvStream recv;
    if (n < state->verdicts.size() && state->verdicts[n]) {
      test_streams::MemorySendStream verdict;
      (void)co_await write_frame(verdict, FileVerdict{0, *state->verdicts[n]});
      recv.data = verdict.data;
    }
    co_return std::pair{SendHalf{out, state}, std::move(recv)};
  }
  // Stays open for as long as a test runs.
  base::Task<net::CloseReason> closed() const {
    co_await base::sleep(std::chrono::hours(1));
    co_return net::CloseReason{};
  }
};

Digest span_digest(std::span<const std::uint8_t> b) {
  Blake3Hasher h;
  h.update(b);
  return h.finalize();
}

// A worker whose small files are read in batches, as on a real connection.
template <typename Connection>
base::Task<SendOutcome> batched_worker(Connection conn, std::shared_ptr<SendJobQueue> queue,
                                       std::shared_ptr<Transfer> transfer, std::shared_ptr<const SendPlan> plan) {
  base::TaskSet<base::Result<void>> loader(co_await base::asio::this_coro::executor);
  auto [tx, rx] = base::make_channel<BatchItem>(4);
  loader.spawn(run_batches(std::move(rx)));
  auto working = send_file_worker(conn, queue, transfer, plan, std::move(tx));
  auto ended = base::ending_with(std::move(working), loader);
  co_return co_await std::move(ended);
}

struct Path {
  const char* name;
  std::size_t size;
  bool batched;
};

// Each case runs on a file sent in pieces and on one small enough to go out whole, alone and in
// batches.
class SendFileWorkerTest : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("tarvo-sfw-{}-{}", ::getpid(), n_++);
    fs::create_directories(dir_);
    content_.resize(GetParam().size);
    for (std::size_t i = 0; i < content_.size(); ++i) content_[i] = static_cast<std::uint8_t>(i * 31);
    write("a.bin", content_);
    write("empty", {});
    id_.fill(9);
    transfer_ = Transfer::create(id_, Direction::send, net::SecretKey::generate().public_key(), "x", {});
    plan_ = std::make_shared<SendPlan>(SendPlan{
        {"2 items", {{"a.bin", content_.size(), {}}, {"empty", 0, {}}}, {}, content_.size()},
        {dir_ / "a.bin", dir_ / "empty"}});
  }
  void TearDown() override { fs::remove_all(dir_); }

  void write(const std::string& name, const Bytes& b) {
    std::ofstream(dir_ / name, std::ios::binary)
        .write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  SendOutcome run(std::vector<SendJob> jobs, std::vector<std::optional<bool>> verdicts,
                  bool hold_pieces = false) {
    auto queue = std::make_shared<SendJobQueue>();
    for (auto j : jobs) queue->put(j);
    conn_.state = std::make_shared<ScriptedConnection::State>();
    conn_.state->verdicts = std::move(verdicts);
    conn_.state->hold_pieces = hold_pieces;
    if (GetParam().batched) return send_rt().block_on(batched_worker(conn_, queue, transfer_, plan_));
    return send_rt().block_on(send_file_worker(conn_, queue, transfer_, plan_));
  }

  // Splits a recorded stream into its header, the data and the digest.
  struct Recorded {
    FileHeader header;
    Bytes data;
    Bytes digest;
  };
  Recorded recorded(std::size_t n) const {
    const Bytes& s = *conn_.state->streams.at(n);
    test_streams::MemoryRecvStream in{s};
    auto h = send_rt().block_on(read_frame<FileHeader>(in));
    Recorded r{*h, {}, {}};
    r.data.assign(s.begin() + static_cast<std::ptrdiff_t>(in.pos), s.end() - 32);
    r.digest.assign(s.end() - 32, s.end());
    return r;
  }

  fs::path dir_;
  Bytes content_;
  TransferId id_;
  std::shared_ptr<Transfer> transfer_;
  std::shared_ptr<SendPlan> plan_;
  ScriptedConnection conn_;
  static inline int n_ = 0;
};

Bytes bytes_of(const Digest& d) { return Bytes(d.begin(), d.end()); }

}  // namespace

TEST_P(SendFileWorkerTest, SendsFromTheOffsetWithTheWholeFilesDigest) {
  const std::uint64_t third = content_.size() / 3;
  auto out = run({{third, 0, 0}, {0, 1, 0}}, {true, true});
  EXPECT_FALSE(out);
  auto a = recorded(0);
  EXPECT_EQ(a.header, (FileHeader{id_, 0, third}));
  EXPECT_EQ(a.data, Bytes(content_.begin() + static_cast<std::ptrdiff_t>(third), content_.end()));
  EXPECT_EQ(a.digest, bytes_of(span_digest(content_)));
  auto empty = recorded(1);
  EXPECT_TRUE(empty.data.empty());
  EXPECT_EQ(empty.digest, bytes_of(span_digest({})));
  EXPECT_EQ(transfer_->files_done.load(), 2u);
  EXPECT_EQ(transfer_->bytes_done.load(), content_.size() - third);
}

// Piece buffers are reused: one the stream still holds is never read into again, and a reused one
// sends only the bytes of its new piece (the last, short piece lands in a buffer full of old ones).
TEST_P(SendFileWorkerTest, PieceBuffersAreReusedOnlyOnceTheStreamIsDone) {
  for (bool hold : {true, false}) {
    EXPECT_FALSE(run({{0, 0, 0}}, {true}, hold));
    EXPECT_EQ(recorded(0).data, content_) << hold;
    for (const auto& h : conn_.state->held) EXPECT_TRUE(std::ranges::equal(h.piece.bytes(), h.written));
    if (hold && content_.size() > kWholeFile) {
      EXPECT_EQ(conn_.state->held.size(), (content_.size() + kFilePiece - 1) / kFilePiece);
    }
  }
}

TEST_P(SendFileWorkerTest, AnOffsetAtTheEndSendsOnlyTheDigest) {
  EXPECT_FALSE(run({{content_.size(), 0, 0}}, {true}));
  auto a = recorded(0);
  EXPECT_TRUE(a.data.empty());
  EXPECT_EQ(a.digest, bytes_of(span_digest(content_)));
}

TEST_P(SendFileWorkerTest, ARejectedFileIsSentAgainOnceFromTheStart) {
  transfer_->bytes_done = 100;  // what the loop counted for the job's offset
  auto out = run({{100, 0, 0}}, {false, true});
  EXPECT_FALSE(out);
  ASSERT_EQ(conn_.state->streams.size(), 2u);
  EXPECT_EQ(recorded(1).header.offset, 0u);
  EXPECT_EQ(transfer_->bytes_done.load(), content_.size());

  auto twice = run({{0, 0, 0}}, {false, false});
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->kind, SendError::Kind::fatal);
  EXPECT_EQ(twice->error->message(), "file 0 failed verification twice");
}

TEST_P(SendFileWorkerTest, EndsWithTheRightKindOfFailure) {
  struct Case {
    const char* name;
    std::function<void()> before;
    SendJob job;
    std::vector<std::optional<bool>> verdicts;
    SendError::Kind kind;
    std::string error;  // "{}" stands for the source file's path
  } cases[] = {
      {"shrank", [&] { write("a.bin", Bytes(10)); }, {100, 0, 0}, {true}, SendError::Kind::fatal,
       "{} shrank on disk"},
      {"changed", [&] { write("a.bin", Bytes(content_.begin(), content_.begin() + 1000)); },
       {0, 0, 0}, {true}, SendError::Kind::fatal, "{} changed while sending"},
      {"missing", [&] { fs::remove(dir_ / "a.bin"); }, {0, 0, 0}, {true}, SendError::Kind::fatal,
       "opening {}"},
      {"no verdict", [] {}, {0, 1, 0}, {std::nullopt}, SendError::Kind::interrupted,
       "reading frame length"},
      {"cancelled", [&] { transfer_->cancel().cancel(); }, {0, 0, 0}, {true},
       SendError::Kind::cancelled, ""},
  };
  for (auto& c : cases) {
    TearDown();
    SetUp();
    c.before();
    auto out = run({c.job}, c.verdicts);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(out->kind, c.kind) << c.name;
    if (out->error) {
      EXPECT_EQ(out->error->message(), fmt::format(fmt::runtime(c.error), (dir_ / "a.bin").string()))
          << c.name;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Paths, SendFileWorkerTest,
                         ::testing::Values(Path{"Pieces", 2 * kFilePiece + 5, false}, Path{"Whole", 5000, false},
                                           Path{"WholeBatched", 5000, true}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A connection has at most kPiecesOut pieces out: with every piece still held by the stream (not
// acknowledged), the worker reads no further until some come back, and then sends the rest whole.
// The transfer counts only what the receiver acknowledged, not what the stream took.
TEST(SendFileWorkerLimit, ReadsNoFurtherAheadThanThePiecesOutAndCountsWhatIsAcknowledged) {
  const auto dir = fs::temp_directory_path() / fmt::format("tarvo-sfw-limit-{}", ::getpid());
  fs::create_directories(dir);
  Bytes content((kPiecesOut + 2) * kFilePiece + 7);
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13 + i / 4096);
  std::ofstream(dir / "big", std::ios::binary)
      .write(reinterpret_cast<const char*>(content.data()), static_cast<std::streamsize>(content.size()));
  TransferId id{};
  auto transfer = Transfer::create(id, Direction::send, net::SecretKey::generate().public_key(), "x", {});
  auto plan = std::make_shared<SendPlan>(
      SendPlan{{"big", {{"big", content.size(), {}}}, {}, content.size()}, {dir / "big"}});
  ScriptedConnection conn;
  conn.state->verdicts = {true};
  conn.state->hold_pieces = true;
  auto queue = std::make_shared<SendJobQueue>();
  queue->put({0, 0, 0});

  auto held = [&] {
    std::lock_guard lock(conn.state->mutex);
    return conn.state->held.size();
  };
  std::uint64_t lead = 0;  // the header frame's bytes before the data
  auto pieces = make_send_pieces();
  auto acknowledge = [&]() -> base::Task<void> {
    // The worker has written what it may and waits for a buffer to come back.
    for (int i = 0; i < 10'000 && !(held() >= kPiecesOut && pieces->has_waiters()); ++i)
      co_await base::sleep(std::chrono::milliseconds(1));
    EXPECT_TRUE(pieces->has_waiters());
    EXPECT_EQ(held(), kPiecesOut);
    EXPECT_EQ(transfer->bytes_done.load(), 0u);  // written, but nothing acknowledged yet
    {
      std::lock_guard lock(conn.state->mutex);
      lead = conn.state->held.front().end - kFilePiece;
    }
    for (;;) {
      {
        std::lock_guard lock(conn.state->mutex);
        for (const auto& h : conn.state->held) {
          EXPECT_TRUE(std::ranges::equal(h.piece.bytes(), h.written));
          conn.state->watches.at(0)(h.end);
          EXPECT_EQ(transfer->bytes_done.load(), h.end - lead);
        }
        conn.state->held.clear();
      }
      if (!conn.state->streams.empty() && conn.state->streams[0]->size() > content.size()) co_return;
      co_await base::sleep(std::chrono::milliseconds(2));
    }
  };
  auto outcome = send_rt().block_on(
      base::join(send_file_worker(conn, queue, transfer, plan, {}, pieces), acknowledge()));
  EXPECT_FALSE(outcome);
  // The verdict counts whatever was not acknowledged yet.
  EXPECT_EQ(transfer->bytes_done.load(), content.size());
  const Bytes& s = *conn.state->streams.at(0);
  test_streams::MemoryRecvStream in{s};
  (void)send_rt().block_on(read_frame<FileHeader>(in));
  EXPECT_TRUE(std::equal(content.begin(), content.end(), s.begin() + static_cast<std::ptrdiff_t>(in.pos)));
  EXPECT_EQ(Bytes(s.end() - 32, s.end()), bytes_of(span_digest(content)));
  fs::remove_all(dir);
}
