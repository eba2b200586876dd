#include "transfer/recv/receive_context.hpp"

#include "tarvo/core/util/transfer_id.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tarvo::core {
namespace {

// The receiver's own folder for resume records, readable by this user alone.
constexpr mode_t kPartialDirMode = 0700;
base::Result<std::string> read_small_file(const DirFd& dir, const std::string& name, std::uint64_t limit) {
  int fd = ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return system_error(errno);
  auto file = File::adopt(fd);
  TARVO_TRY(length, file.length());
  if (length > limit) return base::Error("too large");
  std::string text(static_cast<std::size_t>(length), '\0');
  std::size_t at = 0;
  while (at < text.size()) {
    auto piece = std::span(reinterpret_cast<std::uint8_t*>(text.data()) + at, text.size() - at);
    TARVO_TRY(n, file.read_at(at, piece));
    if (n == 0) break;
    at += n;
  }
  text.resize(at);
  return text;
}

}  // namespace

std::filesystem::path sidecar_path_for(const std::filesystem::path& dest, const TransferId& id) {
  return dest / kPartialDir / (transfer_id_hex(id) + ".json");
}

StoredSidecar load_sidecar(const ReceiveContext& ctx, std::uint32_t total_files) {
  auto dir = open_dir_beneath(ctx.dest_dir, kPartialDir, false);
  if (!dir.ok()) return {};
  auto name = ctx.sidecar_path.filename().string();
  struct stat st;
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  auto text = read_small_file(*dir, name, ctx.sidecar_limit);
  if (!text.ok()) return {StoredSidecar::State::unreadable, {}};
  auto record = read_sidecar(*text);
  // A record for another manifest under this name is no resume record for this one.
  if (!record.ok() || record->total_files != total_files) return {StoredSidecar::State::unreadable, {}};
  return {StoredSidecar::State::read, std::move(*record)};
}

base::Result<void> store_sidecar(const ReceiveContext& ctx) {
  const auto text = write_sidecar(ctx.sidecar);
  if (text.size() > ctx.sidecar_limit)
    return base::Error::msg("resume record of {} bytes is longer than its limit of {}", text.size(), ctx.sidecar_limit);
  TARVO_TRY(dir, open_dir_beneath(ctx.dest_dir, kPartialDir, true, kPartialDirMode));
  return replace_file_in(dir, ctx.sidecar_path.filename().string(), text);
}

std::uint64_t sidecar_limit_for(std::span<const std::string_view> top_level_names, std::uint32_t files) {
  // A name escapes to at most six bytes a byte; a local name is at most the longest name; an
  // identity is three numbers of at most twenty digits; an index at most ten digits.
  constexpr std::uint64_t kEscaped = 6, kLocal = kEscaped * 255, kIdentity = 3 * 21 + 2, kIndex = 11;
  std::uint64_t limit = 128 + std::uint64_t{files} * kIndex;
  for (auto name : top_level_names) limit += 2 * (kEscaped * name.size() + 3) + kLocal + 3 + kIdentity + 2;
  return limit;
}

void record_made(ReceiveContext& ctx, std::string_view name, const FileIdentity& identity) {
  ctx.sidecar.made.insert_or_assign(std::string(name), identity);
  ++ctx.unsaved_files;
}

base::Result<void> store_sidecar(const std::filesystem::path& path, const Sidecar& sidecar) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::Error(ec.message());
  TARVO_TRY(dir, DirFd::open(path.parent_path()));
  return replace_file_in(dir, path.filename().string(), write_sidecar(sidecar));
}

bool record_verified(ReceiveContext& ctx, std::uint32_t index, base::Clock::time_point now) {
  ctx.sidecar.complete.insert(index);
  ++ctx.unsaved_files;
  return !ctx.saved_at || now - *ctx.saved_at >= ctx.save_interval;
}

base::Result<void> save_sidecar(ReceiveContext& ctx, base::Clock::time_point now) {
  if (ctx.unsaved_files == 0) return base::Ok{};
  TARVO_CHECK(store_sidecar(ctx));
  ctx.unsaved_files = 0;
  ctx.saved_at = now;
  return base::Ok{};
}

void remove_sidecar(const ReceiveContext& ctx) { remove_sidecar(ctx.dest_dir, ctx.sidecar_path.filename().string()); }

void remove_sidecar(const DirFd& dest_dir, const std::string& name) {
  auto dir = open_dir_beneath(dest_dir, kPartialDir, false);
  if (!dir.ok()) return;
  (void)::unlinkat(dir->get(), name.c_str(), 0);
  (void)::unlinkat(dest_dir.get(), std::string(kPartialDir).c_str(), AT_REMOVEDIR);
}

}  // namespace tarvo::core
