#pragma once
// The receiving side of one file stream: header, bytes written in place at the final path (resumed
// from what is on disk), the sender's digest checked, the sidecar updated, one verdict answered.

#include "protocol/frame.hpp"
#include "tarvo/base/async/join.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/log.hpp"
#include "tarvo/core/transfer/state/transfer.hpp"
#include "tarvo/core/util/blake3_hasher.hpp"
#include "transfer/blocking_batches.hpp"
#include "transfer/file_pieces.hpp"
#include "transfer/recv/dest_paths.hpp"
#include "transfer/recv/read_ahead.hpp"
#include "transfer/recv/receive_context.hpp"
#include "transfer/recv/stream_buffers.hpp"
#include "util/file.hpp"
#include "util/file_beneath.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::core {

// A file stream's buffer starts at this and doubles with what arrives, up to one piece.
inline constexpr std::size_t kFirstReadBytes = 64 * 1024;
// A piece goes to disk once it has been filling this long, full or not: the file on disk follows
// what arrived within about this much, so that a reconnect (whose resume point is the length on
// disk) or a crash loses little (at 1 MB/s a quarter of a megabyte), where a piece of 4 MiB stayed
// off the disk for seconds. A fast link fills its pieces sooner.
inline constexpr auto kStoreWithin = std::chrono::milliseconds(250);

namespace detail {
template <typename SendStream>
base::Task<base::Result<void>> refuse_file(SendStream& send, std::uint32_t index, std::string_view why) {
  TARVO_CO_CHECK(co_await write_frame(send, FileVerdict{index, false}));
  co_return base::Error(std::string(why));
}

struct Filled {
  std::size_t n = 0;
  base::Result<void> status = base::Ok{};
  bool ended = false;    // the stream ended
  bool limited = false;  // the buffer could not grow within the stream's bound: a shorter piece
};

// Reads until `want` bytes are in `into`, the stream ends or fails, the buffer can grow no
// further within `buffers`' bound, or, with `store_by`, the time to store what arrived is there.
// What arrived is in `into` either way. The buffer grows with what arrives (it starts empty and
// keeps what it grew to), so a stream that announces much and sends little holds little. Nothing
// counts towards the transfer here: its bytes count once they are stored.
template <typename RecvStream>
base::Task<Filled> fill(RecvStream& recv, std::vector<std::uint8_t>& into, std::size_t want,
                        StreamBuffers* buffers = nullptr,
                        std::optional<base::Clock::time_point> store_by = std::nullopt) {
  Filled f;
  while (f.n < want) {
    if (into.size() == f.n && grow_buffer(buffers, into, std::min(want, std::max(kFirstReadBytes, 2 * f.n))) == f.n) {
      f.limited = true;
      break;
    }
    const auto room = std::min(want, into.size()) - f.n;
    auto reading = recv.read_some(std::span(into).subspan(f.n, room));
    auto got = co_await std::move(reading);
    if (!got.ok()) {
      f.status = std::move(got).error();
      break;
    }
    if (*got == 0) {
      f.ended = true;
      break;
    }
    f.n += *got;
    if (store_by && base::Clock::now() >= *store_by) break;
  }
  co_return f;
}

// Where the header's file goes: its local path and, for a top-level file, what the record says
// this transfer made there (read under the sidecar lock).
struct FileTarget {
  std::string local;
  bool top_level = false;
  std::optional<FileIdentity> made;
};

// What the header's file needs before its bytes: the file opened beneath the destination (made
// when missing, never through a link, never a file with other links), cut back to the offset,
// and the digest of what it already holds. A top-level file that was there must be the one this
// transfer made; one it makes now is identified for the record. One blocking job.
struct OpenedFile {
  std::optional<File> file;
  std::optional<FileIdentity> made_now;
  std::optional<std::string> refused;  // why the file is not written: the verdict is not ok
};

inline base::Result<OpenedFile> open_for_resume(const ReceiveContext& ctx, const FileTarget& target,
                                                std::uint64_t offset, std::vector<std::uint8_t>& buffer,
                                                Blake3Hasher& hasher, StreamBuffers* buffers, std::size_t piece) {
  auto opening = open_file_beneath(ctx.dest_dir, target.local);
  // The full path is put together only for an error, not for every file.
  auto shown = [&] { return (ctx.dest / target.local).string(); };
  if (!opening.ok()) return std::move(opening).error().context(fmt::format("opening {}", shown()));
  auto& opened = *opening;
  File& file = opened.file;
  // Someone else's file under the name chosen for this one: the next offer chooses another.
  if (target.top_level && !opened.made && opened.identity != target.made)
    return base::Error::msg("{} is not the file this transfer made", shown());
  std::optional<FileIdentity> made_now;
  if (target.top_level && opened.made) {
    TARVO_TRY(facts, file.facts());
    made_now = facts.identity;
  }
  if (opened.links > 1) return OpenedFile{std::nullopt, made_now, fmt::format("{} has other links", shown())};
  const std::uint64_t local_length = opened.length;
  if (offset > local_length) return OpenedFile{std::nullopt, made_now, "sender resumed beyond what we have"};
  if (offset < local_length) TARVO_CHECK(file.truncate(offset));
  // What is already on disk counts towards the digest without crossing the network again.
  if (offset > 0) grow_buffer(buffers, buffer, static_cast<std::size_t>(std::min<std::uint64_t>(offset, piece)));
  for (std::uint64_t at = 0; at < offset;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(offset - at, buffer.size()));
    TARVO_TRY(n, file.read_at(at, std::span(buffer).first(want)));
    if (n == 0) return base::Error("local file shorter than expected");
    hasher.update(std::span(buffer).first(n));
    at += n;
  }
  return OpenedFile{std::move(file), made_now, std::nullopt};
}

// Notes a top-level file that the handler made, for the record. A file that comes in pieces is
// in the sidecar file before its first piece: a receiver that stops meanwhile, and starts again,
// then finds it its own and resumes it. A small one goes with the next write.
inline base::Task<base::Result<void>> note_made(ReceiveContext& ctx, std::string_view path,
                                                const std::optional<FileIdentity>& made, bool save_now) {
  if (!made) co_return base::Ok{};
  auto guard = co_await ctx.sidecar_mutex.lock();
  record_made(ctx, path, *made);
  if (!save_now) co_return base::Ok{};
  auto saving = base::spawn_blocking([&ctx] { return save_sidecar(ctx, base::Clock::now()); });
  co_return co_await std::move(saving);
}

// After the digests were compared: a verified file goes into the record (the sidecar file is
// written when it is due), a mismatch takes its bytes back; then the verdict.
template <typename SendStream>
base::Task<base::Result<void>> conclude_file(SendStream& send, ReceiveContext& ctx, Transfer& transfer,
                                             std::uint32_t index, bool ok) {
  const FileEntryView entry = ctx.manifest.file(index);
  if (ok) {
    auto guard = co_await ctx.sidecar_mutex.lock();
    const auto now = base::Clock::now();
    if (record_verified(ctx, index, now)) {
      auto saving = base::spawn_blocking([&] { return save_sidecar(ctx, now); });
      TARVO_CO_CHECK(co_await std::move(saving));
    }
    transfer.files_done.fetch_add(1);
  } else {
    transfer.subtract_bytes_done(entry.size);
    base::logger("tarvo_core::transfer::recv")->warn("hash mismatch for {}", entry.path);
  }
  TARVO_CO_CHECK(co_await write_frame(send, FileVerdict{index, ok}));
  (void)co_await send.finish();
  co_return base::Ok{};
}

// What the one blocking job of a small file found.
struct WholeFileStored {
  std::optional<std::string> refused;  // the file is not written: see OpenedFile
  bool ok = false;      // the digests matched; the file is closed with its last-write time
  std::optional<FileIdentity> made_now;
};

// Opens the file, checks the offset, hashes what is on disk, writes the bytes that arrived, and,
// when the sender's digest came too, compares, sets the last-write time or empties the file.
inline base::Result<WholeFileStored> store_whole_file(const ReceiveContext& ctx, const FileEntryView& entry,
                                                      const FileTarget& target, std::uint64_t offset,
                                                      std::span<const std::uint8_t> data,
                                                      const std::optional<Digest>& theirs) {
  std::vector<std::uint8_t> buffer;
  Blake3Hasher hasher;
  TARVO_TRY(opened, open_for_resume(ctx, target, offset, buffer, hasher, nullptr, kWholeFile));
  if (opened.refused) return WholeFileStored{std::move(opened.refused), false, opened.made_now};
  File& file = *opened.file;
  TARVO_CHECK(file.write_all_at(offset, data));
  if (!theirs) return WholeFileStored{std::nullopt, false, opened.made_now};
  hasher.update(data);
  const bool ok = hasher.finalize() == *theirs;
  if (ok && entry.mtime) (void)file.set_mtime(*entry.mtime);
  // A file that failed verification must not keep the wrong bytes as a resume prefix.
  if (!ok) TARVO_CHECK(base::context(file.truncate(0), "emptying {} after a hash mismatch", entry.path));
  return WholeFileStored{std::nullopt, ok, opened.made_now};
}

// A file whose bytes from the offset are few arrives whole, digest included, before the disk is
// touched; then one blocking job stores it. What arrived of a stream that ended early is written
// all the same.
template <typename RecvStream, typename SendStream>
base::Task<base::Result<void>> receive_whole_file(RecvStream& recv, SendStream& send,
                                                  std::shared_ptr<ReceiveContext> shared_ctx,
                                                  Transfer& transfer, const FileHeader& header,
                                                  const FileTarget& target, const BatchSender* batches) {
  ReceiveContext& ctx = *shared_ctx;
  const FileEntryView entry = ctx.manifest.file(header.index);
  const std::uint64_t offset = header.offset;
  const auto rest = static_cast<std::size_t>(offset < entry.size ? entry.size - offset : 0);
  std::vector<std::uint8_t> bytes;
  auto filling = fill(recv, bytes, rest + kDigestBytes);
  auto got = co_await std::move(filling);
  const std::size_t data = std::min(got.n, rest);
  std::optional<Digest> theirs;
  if (got.n == rest + kDigestBytes) {
    theirs.emplace();
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(rest), kDigestBytes, theirs->begin());
  }
  WholeFileStored stored;
  if (batches) {
    // With the other files of the connection that arrived meanwhile. What the job touches is held
    // in one object rather than three; the manifest's entry points into the context it holds.
    struct Job {
      std::shared_ptr<ReceiveContext> ctx;
      FileTarget target;
      std::vector<std::uint8_t> bytes;
      std::optional<base::Result<WholeFileStored>> outcome;
    };
    auto job = std::make_shared<Job>(Job{shared_ctx, target, std::move(bytes), std::nullopt});
    auto work = [job, entry, offset, data, theirs] {
      job->outcome =
          store_whole_file(*job->ctx, entry, job->target, offset, std::span(job->bytes).first(data), theirs);
    };
    auto running = run_batched(*batches, std::move(work));
    const bool ran = co_await std::move(running);
    if (!ran || !job->outcome) co_return base::Error("the receive ended before the file was stored");
    TARVO_CO_TRY(result, std::move(*job->outcome));
    stored = result;
  } else {
    auto storing = base::spawn_blocking(
        [&] { return store_whole_file(ctx, entry, target, offset, std::span(bytes).first(data), theirs); });
    TARVO_CO_TRY(result, co_await std::move(storing));
    stored = result;
  }
  TARVO_CO_CHECK(co_await note_made(ctx, entry.path, stored.made_now, false));
  if (stored.refused) co_return co_await refuse_file(send, header.index, *stored.refused);
  // Only what is on disk counts.
  transfer.add_transfer_bytes(data);
  if (!theirs) {
    if (!got.status.ok()) co_return std::move(got.status).error();
    if (data < rest) co_return base::Error("stream ended early");
    co_return base::Error::msg("stream ended after {} of {} bytes", got.n - rest, kDigestBytes);
  }
  co_return co_await conclude_file(send, ctx, transfer, header.index, stored.ok);
}
}  // namespace detail

// `batches`, when given, stores small files together with the others of the connection;
// `buffers`, when given, bound the stream's buffers.
template <typename RecvStream, typename SendStream>
base::Task<base::Result<void>> receive_file(RecvStream& stream, SendStream& send,
                                            std::shared_ptr<ReceiveContext> ctx,
                                            std::shared_ptr<Transfer> transfer,
                                            const BatchSender* batches = nullptr,
                                            StreamBuffers* buffers = nullptr) {
  ReadAhead<RecvStream> recv(stream, buffers);
  TARVO_CO_TRY(header, co_await read_frame<FileHeader>(recv, kMaxFileHeaderBody));
  if (header.transfer_id != transfer->id() || header.index >= ctx->manifest.file_count())
    co_return co_await detail::refuse_file(send, header.index, "bad file header");
  // One handler per file: two writing one file would each hash what they wrote, and a file
  // matching neither digest would count as complete.
  auto claim = ctx->claims.try_claim(header.index);
  if (!claim) co_return co_await detail::refuse_file(send, header.index, "file already being received");

  const FileEntryView entry = ctx->manifest.file(header.index);
  const std::uint64_t size = entry.size, offset = header.offset;
  detail::FileTarget target;
  bool recorded = false;
  {
    auto guard = co_await ctx->sidecar_mutex.lock();
    target.local = local_relative_path(ctx->sidecar.rename, entry.path);
    target.top_level = entry.path.find('/') == std::string_view::npos;
    if (auto made = ctx->sidecar.made.find(std::string(entry.path)); target.top_level && made != ctx->sidecar.made.end())
      target.made = made->second;
    recorded = ctx->sidecar.complete.contains(header.index);
  }
  // A verified file is not written again: a mismatch would empty a file that counts as complete.
  if (recorded) co_return co_await detail::refuse_file(send, header.index, "file already received");
  // A small file comes in whole when its bytes fit in the stream's bound, else in pieces.
  const bool in_one_piece = offset >= size || (size - offset <= kWholeFile &&
                                               (!buffers || size - offset + kDigestBytes <= kFreePiece ||
                                                buffers->reserve(static_cast<std::size_t>(size - offset) + kDigestBytes)));
  if (in_one_piece) co_return co_await detail::receive_whole_file(recv, send, ctx, *transfer, header, target, batches);

  Blake3Hasher hasher;
  std::vector<std::uint8_t> buffer, spare;
  auto opening = base::spawn_blocking(
      [&] { return detail::open_for_resume(*ctx, target, offset, buffer, hasher, buffers, kFilePiece); });
  TARVO_CO_TRY(opened, co_await std::move(opening));
  TARVO_CO_CHECK(co_await detail::note_made(*ctx, entry.path, opened.made_now, true));
  if (opened.refused) co_return co_await detail::refuse_file(send, header.index, *opened.refused);
  File& file = *opened.file;

  // Only what is on disk counts towards the transfer: a reconnect resumes from there.
  Transfer& counted = *transfer;
  auto store_chunk = [&](std::uint64_t at, std::span<const std::uint8_t> chunk) -> base::Result<void> {
    TARVO_CHECK(file.write_all_at(at, chunk));
    counted.add_transfer_bytes(chunk.size());
    hasher.update(chunk);
    return base::Ok{};
  };
  // Writes and hashes a piece on the blocking pool, the two side by side.
  auto store_on_pool = [&file, &hasher, &counted](std::uint64_t at, std::span<const std::uint8_t> piece) {
    auto writing = base::spawn_blocking([&file, &counted, at, piece]() -> base::Result<void> {
      TARVO_CHECK(file.write_all_at(at, piece));
      counted.add_transfer_bytes(piece.size());
      return base::Ok{};
    });
    auto hashing = base::spawn_blocking([&hasher, piece] {
      hasher.update(piece);
      return true;
    });
    return base::join(std::move(writing), std::move(hashing));
  };
  auto want_at = [&](std::uint64_t at) {
    return static_cast<std::size_t>(std::min<std::uint64_t>(size - at, kFilePiece));
  };
  auto store_by = [] { return base::Clock::now() + kStoreWithin; };

  for (std::uint64_t position = offset; position < size;) {
    auto filling = detail::fill(recv, buffer, want_at(position), buffers, store_by());
    auto got = co_await std::move(filling);
    while (true) {
      const bool flowing = got.status.ok() && !got.ended;  // more may come
      const std::uint64_t next_at = position + got.n;
      auto chunk = std::span<const std::uint8_t>(buffer).first(got.n);
      detail::Filled next;
      base::Result<void> stored = base::Ok{};
      if (flowing && next_at < size) {
        // Writing and hashing a piece take about as long as the next one takes to arrive, so
        // all three run side by side.
        auto arriving = detail::fill(recv, spare, want_at(next_at), buffers, store_by());
        auto all = base::join(store_on_pool(position, chunk), std::move(arriving));
        auto done = co_await std::move(all);  // (written, hashed, next piece)
        stored = std::move(std::get<0>(done));
        next = std::move(std::get<2>(done));
      } else if (got.n >= kPoolPiece) {
        auto storing = store_on_pool(position, chunk);
        auto done = co_await std::move(storing);
        stored = std::move(std::get<0>(done));
      } else if (got.n > 0) {
        stored = store_chunk(position, chunk);
      }
      TARVO_CO_CHECK(stored);
      if (!got.status.ok()) co_return std::move(got.status).error();
      position = next_at;
      if (position == size) break;
      if (!flowing) co_return base::Error("stream ended early");
      got = std::move(next);
      std::swap(buffer, spare);
    }
  }

  Digest theirs;
  TARVO_CO_CHECK(co_await recv.read_exact(theirs));
  const bool ok = hasher.finalize() == theirs;
  // The last-write time and the close of a verified file, or the emptying of one that failed
  // verification: it must not keep the wrong bytes as a resume prefix.
  auto closing = base::spawn_blocking([&]() -> base::Result<void> {
    if (!ok) return base::context(file.truncate(0), "emptying {} after a hash mismatch", entry.path);
    if (entry.mtime) (void)file.set_mtime(*entry.mtime);
    opened.file.reset();
    return base::Ok{};
  });
  TARVO_CO_CHECK(co_await std::move(closing));
  co_return co_await detail::conclude_file(send, *ctx, *transfer, header.index, ok);
}

}  // namespace tarvo::core
