#pragma once
// One of the parallel file workers of a sending connection: takes jobs until the queue is empty,
// sending each file on a stream of its own (header, the bytes from the offset, the whole file's
// digest) and reading the receiver's verdict.

#include "protocol/frame.hpp"
#include "transfer/send/send_job.hpp"
#include "transfer/send/send_plan.hpp"
#include "transfer/state/transfer.hpp"
#include "util/blake3_hasher.hpp"
#include "util/file.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace tarvo::core {

inline constexpr std::size_t kSendChunk = 256 * 1024;

namespace detail {

// Sends one file; the verdict's ok, or how the worker must end.
template <typename Connection>
base::Task<std::variant<bool, SendError>> send_one_file(Connection& conn, const SendJob& job,
                                                         Transfer& transfer,
                                                         const SendPlan& plan) {
  using Out = std::variant<bool, SendError>;
  const std::uint64_t size = plan.manifest.files[job.index].size;
  const auto& source = plan.sources[job.index];

  auto stream = co_await conn.open_bi();
  if (!stream.ok())
    co_return Out(SendError::interrupted(base::Error::msg("open file stream: {}", stream.error().message())));
  auto& [send, recv] = *stream;

  if (auto w = co_await write_frame(send, FileHeader{transfer.id(), job.index, job.offset}); !w.ok())
    co_return Out(SendError::interrupted(std::move(w).error()));

  auto file = base::context(File::open_read(source), "opening {}", source.string());
  if (!file.ok()) co_return Out(SendError::fatal(std::move(file).error()));

  Blake3Hasher hasher;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kSendChunk)));
  // The digest covers the whole file: the part the receiver holds is hashed again, not sent.
  for (std::uint64_t at = 0; at < job.offset;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(job.offset - at, kSendChunk));
    auto n = file->read_at(at, std::span(buffer).first(want));
    if (!n.ok()) co_return Out(SendError::fatal(std::move(n).error()));
    if (*n == 0) co_return Out(SendError::fatal(base::Error::msg("{} shrank on disk", source.string())));
    hasher.update(std::span(buffer).first(*n));
    at += *n;
  }

  std::uint64_t position = job.offset;
  for (std::uint64_t remaining = size > job.offset ? size - job.offset : 0; remaining > 0;) {
    if (transfer.cancel().is_cancelled()) co_return Out(SendError::cancelled());
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kSendChunk));
    auto n = file->read_at(position, std::span(buffer).first(want));
    if (!n.ok()) co_return Out(SendError::fatal(std::move(n).error()));
    if (*n == 0)
      co_return Out(SendError::fatal(base::Error::msg("{} changed while sending", source.string())));
    auto chunk = std::span<const std::uint8_t>(buffer).first(*n);
    hasher.update(chunk);
    if (auto w = co_await send.write_all(chunk); !w.ok())
      co_return Out(SendError::interrupted(base::Error::msg("stream write: {}", w.error().message())));
    transfer.add_transfer_bytes(*n);
    position += *n;
    remaining -= *n;
  }

  auto digest = hasher.finalize();
  if (auto w = co_await send.write_all(digest); !w.ok())
    co_return Out(SendError::interrupted(base::Error::msg("stream write: {}", w.error().message())));
  if (auto f = co_await send.finish(); !f.ok())
    co_return Out(SendError::interrupted(base::Error::msg("finish: {}", f.error().message())));

  auto verdict = co_await read_frame<FileVerdict>(recv);
  if (!verdict.ok()) co_return Out(SendError::interrupted(std::move(verdict).error()));
  co_return Out(verdict->ok);
}

}  // namespace detail

template <typename Connection>
base::Task<SendOutcome> send_file_worker(Connection conn, std::shared_ptr<SendJobQueue> queue,
                                         std::shared_ptr<Transfer> transfer,
                                         std::shared_ptr<const SendPlan> plan) {
  while (auto job = queue->take()) {
    if (transfer->cancel().is_cancelled()) co_return SendError::cancelled();
    auto sent = co_await detail::send_one_file(conn, *job, *transfer, *plan);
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
