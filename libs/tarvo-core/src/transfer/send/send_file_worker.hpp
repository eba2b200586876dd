#pragma once
// One of the parallel file workers of a sending connection: takes jobs until the queue is empty,
// sending each file on a stream of its own (header, the bytes from the offset, the whole file's
// digest) and reading the receiver's verdict.

#include "protocol/frame.hpp"
#include "tarvo/base/async/join.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/core/transfer/state/transfer.hpp"
#include "tarvo/core/util/blake3_hasher.hpp"
#include "tarvo/net/piece_buffer.hpp"
#include "transfer/blocking_batches.hpp"
#include "transfer/file_pieces.hpp"
#include "transfer/send/acked_bytes.hpp"
#include "transfer/send/send_job.hpp"
#include "transfer/send/send_plan.hpp"
#include "util/file.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace tarvo::core {

// Pieces a connection has out at once: read, handed to a stream and not yet acknowledged. The send
// window would take far more, but pieces beyond what the network is sending only waited in the
// stream's buffer: on a 512 MiB send about 30 fresh buffers were out at once, each paged in on its
// first fill and encrypted long after it was read and hashed, when its bytes had left the cache.
// 24 MiB still covers the round trip of a fast long-distance link.
inline constexpr std::size_t kPiecesOut = 6;
// A piece is read and hashed this much at a time, so that the hash reads bytes still in the cache.
inline constexpr std::size_t kHashSlice = 256 * 1024;

namespace detail {

// The whole stream of a small file: the header frame, the bytes from the offset, the digest of
// the whole file. A blocking job.
inline base::Result<std::vector<std::uint8_t>> load_whole_file(const std::filesystem::path& source,
                                                               const TransferId& id, const SendJob& job,
                                                               std::uint64_t size) {
  TARVO_TRY(file, base::context(File::open_read(source), "opening {}", source.string()));
  Blake3Hasher hasher;
  auto header = encode_file_header(FileHeader{id, job.index, job.offset});
  auto length = frame_length_bytes(static_cast<std::uint32_t>(header.size()));
  const auto rest = static_cast<std::size_t>(size - job.offset);
  std::vector<std::uint8_t> out;
  // One allocation for the whole stream: growing it step by step cost two more and their copies.
  out.reserve(length.size() + header.size() + rest + kDigestBytes);
  out.insert(out.end(), length.begin(), length.end());
  out.insert(out.end(), header.begin(), header.end());
  const std::size_t data_at = out.size();
  out.resize(data_at + rest + kDigestBytes);
  if (job.offset > 0) {
    // The digest covers the whole file: the part the receiver holds is hashed again, not sent.
    std::vector<std::uint8_t> prefix(static_cast<std::size_t>(std::min<std::uint64_t>(job.offset, kFilePiece)));
    for (std::uint64_t at = 0; at < job.offset;) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(job.offset - at, prefix.size()));
      TARVO_TRY(n, file.read_at(at, std::span(prefix).first(want)));
      if (n == 0) return base::Error::msg("{} shrank on disk", source.string());
      hasher.update(std::span(prefix).first(n));
      at += n;
    }
  }
  auto data = std::span(out).subspan(data_at, rest);
  for (std::size_t got = 0; got < rest;) {
    TARVO_TRY(n, file.read_at(job.offset + got, data.subspan(got)));
    if (n == 0) return base::Error::msg("{} changed while sending", source.string());
    got += n;
  }
  hasher.update(data);
  auto digest = hasher.finalize();
  std::copy(digest.begin(), digest.end(), out.begin() + static_cast<std::ptrdiff_t>(data_at + rest));
  return out;
}

// A piece that could not be read ends the send, unless the connection closed while it waited.
inline SendError read_failure(base::Error e, bool connection_closed) {
  return connection_closed ? SendError::interrupted(std::move(e)) : SendError::fatal(std::move(e));
}

// The end of a file's stream: finished, then the receiver's verdict, which also settles the count
// of the file's bytes: the receiver has them all.
template <typename SendStream, typename RecvStream>
base::Task<std::variant<bool, SendError>> finish_and_read_verdict(SendStream& send, RecvStream& recv,
                                                                   AckedBytes& counted) {
  using Out = std::variant<bool, SendError>;
  auto finished = co_await send.finish();
  if (!finished.ok())
    co_return Out(SendError::interrupted(base::Error::msg("finish: {}", finished.error().message())));
  auto verdict = co_await read_frame<FileVerdict>(recv, kMaxFileVerdictBody);
  if (!verdict.ok()) co_return Out(SendError::interrupted(std::move(verdict).error()));
  counted.settle();
  co_return Out(verdict->ok);
}

// Counts the file's bytes on the stream as the receiver acknowledges them.
template <typename SendStream>
std::shared_ptr<AckedBytes> count_acknowledged(SendStream& send, const std::shared_ptr<Transfer>& transfer,
                                               std::uint64_t lead, std::uint64_t data) {
  auto counted = std::make_shared<AckedBytes>(transfer, lead, data);
  send.watch_acknowledged(AckedBytes::watch(counted));
  return counted;
}

// Reads a small file's whole stream on the blocking pool: with the other small files of the
// connection when `batches` is given.
inline base::Task<base::Result<std::vector<std::uint8_t>>> load_whole_file_on_pool(
    const BatchSender& batches, const std::filesystem::path& source, const TransferId& id, const SendJob& job,
    std::uint64_t size) {
  if (!batches) {
    auto loading = base::spawn_blocking([&] { return load_whole_file(source, id, job, size); });
    co_return co_await std::move(loading);
  }
  auto outcome = std::make_shared<std::optional<base::Result<std::vector<std::uint8_t>>>>();
  auto work = [outcome, source, id, job, size] { *outcome = load_whole_file(source, id, job, size); };
  auto running = run_batched(batches, std::move(work));
  const bool ran = co_await std::move(running);
  if (!ran || !*outcome) co_return base::Error("the send ended before the file was read");
  co_return std::move(**outcome);
}

template <typename Connection>
base::Task<std::variant<bool, SendError>> send_whole_file(Connection& conn, const SendJob& job,
                                                           const std::shared_ptr<Transfer>& transfer,
                                                           const SendPlan& plan, const BatchSender& batches) {
  using Out = std::variant<bool, SendError>;
  const std::uint64_t size = plan.manifest.files[job.index].size;
  auto loading = load_whole_file_on_pool(batches, plan.sources[job.index], transfer->id(), job, size);
  auto loaded = co_await std::move(loading);
  if (!loaded.ok()) co_return Out(SendError::fatal(std::move(loaded).error()));

  auto stream = co_await conn.open_bi();
  if (!stream.ok())
    co_return Out(SendError::interrupted(base::Error::msg("open file stream: {}", stream.error().message())));
  auto& [send, recv] = *stream;
  // The stream is the header frame, the data and the digest.
  const std::uint64_t data = size - job.offset;
  auto counted = count_acknowledged(send, transfer, loaded->size() - data - kDigestBytes, data);
  auto writing = send.write_owned(std::move(*loaded));
  auto written = co_await std::move(writing);
  if (!written.ok())
    co_return Out(SendError::interrupted(base::Error::msg("stream write: {}", written.error().message())));
  co_return co_await finish_and_read_verdict(send, recv, *counted);
}

// Sends one file; the verdict's ok, or how the worker must end.
template <typename Connection>
base::Task<std::variant<bool, SendError>> send_one_file(Connection& conn, const SendJob& job,
                                                         const std::shared_ptr<Transfer>& shared_transfer,
                                                         const SendPlan& plan, const BatchSender& batches,
                                                         net::PiecePool& pieces) {
  Transfer& transfer = *shared_transfer;
  using Out = std::variant<bool, SendError>;
  const std::uint64_t size = plan.manifest.files[job.index].size;
  const auto& source = plan.sources[job.index];
  if (job.offset <= size && size - job.offset <= kWholeFile) {
    auto whole = send_whole_file(conn, job, shared_transfer, plan, batches);
    co_return co_await std::move(whole);
  }

  auto stream = co_await conn.open_bi();
  if (!stream.ok())
    co_return Out(SendError::interrupted(base::Error::msg("open file stream: {}", stream.error().message())));
  auto& [send, recv] = *stream;

  const FileHeader header{transfer.id(), job.index, job.offset};
  auto counted = count_acknowledged(send, shared_transfer, frame_length_bytes(0).size() + encode_file_header(header).size(),
                                    job.offset < size ? size - job.offset : 0);
  if (auto w = co_await write_frame(send, header); !w.ok())
    co_return Out(SendError::interrupted(std::move(w).error()));

  auto file = base::context(File::open_read(source), "opening {}", source.string());
  if (!file.ok()) co_return Out(SendError::fatal(std::move(file).error()));

  Blake3Hasher hasher;
  // File reads and hashing run on the blocking pool: the next piece is read and hashed while the
  // current one goes out, and a long resume prefix never holds up the runtime. Each piece is a
  // pooled buffer that the stream takes over, so the bytes are not copied again, and that comes
  // back for a later piece once the peer has them.
  auto hash_prefix = [&]() -> base::Result<void> {
    // The digest covers the whole file: the part the receiver holds is hashed again, not sent.
    auto buffer = pieces.take();
    for (std::uint64_t at = 0; at < job.offset;) {
      auto want = static_cast<std::size_t>(std::min<std::uint64_t>(job.offset - at, buffer.size()));
      TARVO_TRY(n, file->read_at(at, buffer.room().first(want)));
      if (n == 0) return base::Error::msg("{} shrank on disk", source.string());
      hasher.update(buffer.room().first(n));
      at += n;
    }
    return base::Ok{};
  };
  auto read_piece = [&](std::uint64_t at, net::PieceBuffer piece) -> base::Result<net::PieceBuffer> {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(size - at, piece.size()));
    auto room = piece.room().first(want);
    std::size_t got = 0;
    while (got < want) {
      auto slice = room.subspan(got, std::min(kHashSlice, want - got));
      TARVO_TRY(n, file->read_at(at + got, slice));
      if (n == 0) break;
      hasher.update(slice.first(n));
      got += n;
    }
    if (got == 0) return base::Error::msg("{} changed while sending", source.string());
    piece.resize(got);
    return piece;
  };
  // The piece at `at`, read on the blocking pool once the connection has a piece to spare. A
  // connection that closed meanwhile interrupts the send: its pieces never come back.
  bool closed = false;
  auto read_ahead = [&](std::uint64_t at) -> base::Task<base::Result<net::PieceBuffer>> {
    auto taking = base::race(pieces.take_within(kPiecesOut), conn.closed());
    auto taken = co_await std::move(taking);
    if (taken.index() == 1) {
      closed = true;
      co_return base::Error("connection closed");
    }
    auto reading = base::spawn_blocking(
        [&, at, piece = std::move(std::get<0>(taken))]() mutable { return read_piece(at, std::move(piece)); });
    co_return co_await std::move(reading);
  };
  if (job.offset > 0) {
    auto hashing = base::spawn_blocking(hash_prefix);
    if (auto h = co_await std::move(hashing); !h.ok()) co_return Out(SendError::fatal(std::move(h).error()));
  }

  std::uint64_t position = job.offset;
  net::PieceBuffer piece;
  if (position < size) {
    if (transfer.cancel().is_cancelled()) co_return Out(SendError::cancelled());
    base::Result<net::PieceBuffer> first = net::PieceBuffer{};
    if (size - position >= kPoolPiece) {
      auto reading = read_ahead(position);
      first = co_await std::move(reading);
    } else {
      first = read_piece(position, pieces.take());  // small files: cheaper than the trip to the pool
    }
    if (!first.ok()) co_return Out(read_failure(std::move(first).error(), closed));
    piece = std::move(*first);
  }
  while (!piece.empty()) {
    const std::size_t n = piece.size();
    const std::uint64_t next_at = position + n;
    base::Result<net::PieceBuffer> next = net::PieceBuffer{};
    base::Result<void> written;
    if (next_at < size) {
      if (transfer.cancel().is_cancelled()) co_return Out(SendError::cancelled());
      auto reading = read_ahead(next_at);
      auto writing = send.write_owned(std::move(piece));
      auto overlapped = base::join(std::move(reading), std::move(writing));
      auto both = co_await std::move(overlapped);
      next = std::move(std::get<0>(both));
      written = std::move(std::get<1>(both));
    } else {
      auto writing = send.write_owned(std::move(piece));
      written = co_await std::move(writing);
    }
    if (!written.ok())
      co_return Out(SendError::interrupted(base::Error::msg("stream write: {}", written.error().message())));
    if (!next.ok()) co_return Out(read_failure(std::move(next).error(), closed));
    position = next_at;
    piece = std::move(*next);
  }

  auto digest = hasher.finalize();
  if (auto w = co_await send.write_all(digest); !w.ok())
    co_return Out(SendError::interrupted(base::Error::msg("stream write: {}", w.error().message())));
  co_return co_await finish_and_read_verdict(send, recv, *counted);
}

}  // namespace detail

// Buffers for the pieces of one connection's files, each kept for the next piece once its bytes
// are acknowledged.
inline std::shared_ptr<net::PiecePool> make_send_pieces() { return net::PiecePool::create(kFilePiece, kPiecesOut); }

// `batches`, when given, reads small files together with those of the connection's other workers;
// `pieces`, when given, are the connection's piece buffers (else the worker has its own).
template <typename Connection>
base::Task<SendOutcome> send_file_worker(Connection conn, std::shared_ptr<SendJobQueue> queue,
                                         std::shared_ptr<Transfer> transfer,
                                         std::shared_ptr<const SendPlan> plan, BatchSender batches = {},
                                         std::shared_ptr<net::PiecePool> pieces = nullptr) {
  if (!pieces) pieces = make_send_pieces();
  while (auto job = queue->take()) {
    if (transfer->cancel().is_cancelled()) co_return SendError::cancelled();
    auto sending = detail::send_one_file(conn, *job, transfer, *plan, batches, *pieces);
    auto sent = co_await std::move(sending);
    if (auto* failure = std::get_if<SendError>(&sent)) co_return std::move(*failure);
    if (std::get<bool>(sent)) {
      transfer->files_done.fetch_add(1);
    } else if (job->retry == 0) {
      transfer->subtract_bytes_done(plan->manifest.files[job->index].size);
      queue->put({0, job->index, 1});
    } else {
      co_return SendError::fatal(base::Error::msg("file {} failed verification twice", job->index));
    }
  }
  co_return std::nullopt;
}

}  // namespace tarvo::core
