#pragma once
// The receiving side of one file stream: header, bytes written in place at the final path (resumed
// from what is on disk), the sender's digest checked, the sidecar updated, one verdict answered.

#include "protocol/frame.hpp"
#include "tarvo/base/log.hpp"
#include "transfer/recv/dest_paths.hpp"
#include "transfer/recv/receive_context.hpp"
#include "transfer/state/transfer.hpp"
#include "util/blake3_hasher.hpp"
#include "util/file.hpp"

#include <algorithm>
#include <memory>
#include <vector>

namespace tarvo::core {

inline constexpr std::size_t kFileChunk = 256 * 1024;

namespace detail {
template <typename SendStream>
base::Task<base::Result<void>> refuse_file(SendStream& send, std::uint32_t index, std::string_view why) {
  TARVO_CO_CHECK(co_await write_frame(send, FileVerdict{index, false}));
  co_return base::Error(std::string(why));
}
}  // namespace detail

template <typename RecvStream, typename SendStream>
base::Task<base::Result<void>> receive_file(RecvStream& recv, SendStream& send,
                                            std::shared_ptr<ReceiveContext> ctx,
                                            std::shared_ptr<Transfer> transfer) {
  TARVO_CO_TRY(header, co_await read_frame<FileHeader>(recv));
  if (header.transfer_id != transfer->id() || header.index >= ctx->manifest.files.size())
    co_return co_await detail::refuse_file(send, header.index, "bad file header");

  const FileEntry& entry = ctx->manifest.files[header.index];
  const std::uint64_t size = entry.size, offset = header.offset;
  std::filesystem::path target;
  {
    auto guard = co_await ctx->sidecar_mutex.lock();
    target = resolve_dest_path(ctx->dest, ctx->sidecar.rename, entry.path);
  }
  if (target.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec) co_return base::Error(ec.message());
  }
  TARVO_CO_TRY(file, base::context(File::open_read_write(target), "opening {}", target.string()));
  TARVO_CO_TRY(local_length, file.length());
  if (offset > local_length)
    co_return co_await detail::refuse_file(send, header.index, "sender resumed beyond what we have");
  if (offset < local_length) TARVO_CO_CHECK(file.truncate(offset));

  Blake3Hasher hasher;
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::clamp<std::uint64_t>(size, 1, kFileChunk)));
  // What is already on disk counts towards the digest without crossing the network again.
  for (std::uint64_t at = 0; at < offset;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(offset - at, kFileChunk));
    TARVO_CO_TRY(n, file.read_at(at, std::span(buffer).first(want)));
    if (n == 0) co_return base::Error("local file shorter than expected");
    hasher.update(std::span(buffer).first(n));
    at += n;
  }

  std::uint64_t position = offset;
  for (std::uint64_t remaining = size > offset ? size - offset : 0; remaining > 0;) {
    auto want = static_cast<std::size_t>(std::min<std::uint64_t>(remaining, kFileChunk));
    TARVO_CO_TRY(n, co_await recv.read_some(std::span(buffer).first(want)));
    if (n == 0) co_return base::Error("stream ended early");
    auto chunk = std::span<const std::uint8_t>(buffer).first(n);
    TARVO_CO_CHECK(file.write_all_at(position, chunk));
    hasher.update(chunk);
    transfer->add_transfer_bytes(n);
    position += n;
    remaining -= n;
  }

  Digest theirs;
  TARVO_CO_CHECK(co_await recv.read_exact(theirs));
  const bool ok = hasher.finalize() == theirs;
  if (ok) {
    if (entry.mtime) (void)file.set_mtime(*entry.mtime);
    { File closed = std::move(file); }
    auto guard = co_await ctx->sidecar_mutex.lock();
    ctx->sidecar.complete.insert(header.index);
    TARVO_CO_CHECK(store_sidecar(ctx->sidecar_path, ctx->sidecar));
    transfer->files_done.fetch_add(1);
  } else {
    (void)file.truncate(0);
    transfer->subtract_bytes_done(size);
    base::logger("tarvo_core::transfer::recv")->warn("hash mismatch for {}", entry.path);
  }
  TARVO_CO_CHECK(co_await write_frame(send, FileVerdict{header.index, ok}));
  (void)co_await send.finish();
  co_return base::Ok{};
}

}  // namespace tarvo::core
