#include "transfer/recv/destination.hpp"

#include "transfer/recv/dest_paths.hpp"

#include <sys/stat.h>

namespace tarvo::core {
namespace {

// The resume point of file i: its full size when recorded complete and still whole on disk,
// else the length of what is there (0 when that is longer than the file, or when the file has
// other links and is not written). Nothing on the way is followed: a link where a file or folder
// should be counts as no file.
AcceptEntry resume_point(std::uint32_t i, const FileEntryView& f, const DirFd& dest, const std::string& local,
                         bool recorded) {
  std::uint64_t length = 0;
  bool linked = false;
  if (auto st = stat_beneath(dest, local); st.ok() && *st && S_ISREG((*st)->mode)) {
    length = (*st)->size;
    linked = (*st)->links > 1;
  }
  if (recorded && length == f.size) return {i, f.size, true};
  return {i, length <= f.size && !linked ? length : 0, false};
}

}  // namespace

base::Result<bool> prepare_destination(ReceiveContext& ctx) {
  const auto files = ctx.manifest.file_count();
  std::error_code ec;
  std::filesystem::create_directories(ctx.dest, ec);
  if (ec) return base::Error(ec.message()).context(fmt::format("creating {}", ctx.dest.string()));
  TARVO_TRY(dest_dir, base::context(DirFd::open(ctx.dest), "opening {}", ctx.dest.string()));
  ctx.dest_dir = std::move(dest_dir);

  const auto items = top_level_items(ctx.manifest);
  std::vector<std::string_view> names;
  names.reserve(items.size());
  for (const auto& item : items) names.push_back(item.name);
  ctx.sidecar_limit = sidecar_limit_for(names, files);
  names = {};

  // A record that is missing, or that this receive would not have written, leaves nothing there
  // the transfer's own: every name is chosen anew, free of everything in the destination.
  auto stored = load_sidecar(ctx, files);
  const bool read = stored.state == StoredSidecar::State::read;
  auto local = choose_local_names(ctx.dest, ctx.dest_dir, items, read ? &stored.record : nullptr, ctx.names_fold);
  ctx.sidecar = {std::move(local.rename), read ? std::move(stored.record.complete) : IndexSet{}, files,
                 std::move(local.made)};
  TARVO_CHECK(store_sidecar(ctx));
  for (std::uint32_t i = 0; i < ctx.manifest.dir_count(); ++i)
    (void)open_dir_beneath(ctx.dest_dir, local_relative_path(ctx.sidecar.rename, ctx.manifest.dir(i)), true);
  return !read;
}

ResumePoints resume_points(ReceiveContext& ctx, bool fresh) {
  ResumePoints out;
  if (fresh) {
    out.accept = encode_accept(ctx.manifest.file_count(), [](std::uint32_t i) { return AcceptEntry{i, 0, false}; });
    return out;
  }
  IndexSet still_whole;
  out.accept = encode_accept(ctx.manifest.file_count(), [&](std::uint32_t i) {
    const auto f = ctx.manifest.file(i);
    auto point = resume_point(i, f, ctx.dest_dir, local_relative_path(ctx.sidecar.rename, f.path),
                              ctx.sidecar.complete.contains(i));
    if (point.complete) still_whole.insert(i);
    out.bytes_done += point.complete ? f.size : point.offset;
    out.files_done += point.complete ? 1 : 0;
    return point;
  });
  ctx.sidecar.complete = std::move(still_whole);
  return out;
}

}  // namespace tarvo::core
