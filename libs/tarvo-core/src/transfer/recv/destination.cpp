#include "transfer/recv/destination.hpp"

#include "tarvo/core/util/transfer_id.hpp"
#include "transfer/recv/dest_paths.hpp"
#include "transfer/recv/part_files.hpp"
#include "transfer/recv/placement.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::core {

base::Result<bool> prepare_destination(ReceiveContext& ctx, std::shared_ptr<RecordClaims> claims) {
  const auto files = ctx.manifest.file_count();
  std::error_code ec;
  std::filesystem::create_directories(ctx.dest, ec);
  if (ec) return base::Error(ec.message()).context(fmt::format("creating {}", ctx.dest.string()));
  TARVO_TRY(dest_dir, base::context(DirFd::open(ctx.dest), "opening {}", ctx.dest.string()));
  ctx.dest_dir = std::move(dest_dir);
  // The receiver's own folder, readable by this user alone: the record and the unfinished files.
  TARVO_TRY(partial, open_dir_beneath(ctx.dest_dir, kPartialDir, true, 0700));
  ctx.partial_dir = std::move(partial);

  const auto items = top_level_items(ctx.manifest);
  std::vector<std::string_view> names;
  names.reserve(items.size());
  for (const auto& item : items) names.push_back(item.name);
  ctx.record_limit = record_limit_for(names, files);
  names = {};

  const auto id_hex = ctx.sidecar_path.stem().string();
  TARVO_TRY(key, record_key_for(ctx.dest_dir, id_hex));
  ctx.record_key = key;
  ctx.claim_mark = claims->claim(key);
  ctx.record_claims = std::move(claims);
  // A record that is missing, or that this receive would not have written, leaves nothing there
  // the transfer's own: every name is chosen anew, free of everything in the destination. The
  // names of one that is read stay in force, but for one that no receive would have chosen.
  const auto opened = ctx.record.open(ctx.partial_dir, id_hex, ctx.record_limit, files);
  if (opened == ReceiveRecord::Opened::read) {
    (void)ctx.record.change([&](ReceiveRecord::Changes& c) {
      std::vector<std::string> implausible;
      for (const auto& [name, local] : c.record().rename)
        if (!plausible_local_name(name, local)) implausible.push_back(name);
      for (auto& name : implausible) c.apply({JournalEntry::Kind::rename, 0, name, name, {}});
      return base::Result<void>(base::Ok{});
    });
    return false;
  }
  auto local = choose_local_names(ctx.dest, ctx.dest_dir, items, nullptr, ctx.names_fold);
  auto started = ctx.record.start(Sidecar{std::move(local.rename), {}, files, {}, {}});
  if (!started.ok()) {
    // Nothing of the receive stays: the receiver's folder goes when nothing else is in it.
    ctx.record.remove();
    (void)::unlinkat(ctx.dest_dir.get(), std::string(kPartialDir).c_str(), AT_REMOVEDIR);
    return std::move(started).error();
  }
  return true;
}

ResumePoints resume_points(ReceiveContext& ctx, bool fresh) {
  ResumePoints out;
  if (fresh) {
    ctx.offers.reset({});
    out.accept = encode_accept(ctx.manifest.file_count(), [](std::uint32_t i) { return AcceptEntry{i, 0, false}; });
    return out;
  }
  const auto parts = resumable_parts(ctx.partial_dir, ctx.record.id_hex());
  auto next_part = parts.begin();
  std::vector<std::pair<std::uint32_t, std::uint64_t>> offers;
  IndexSet still_whole;
  auto record = ctx.record.read([](const Sidecar& s) { return s; });
  out.accept = encode_accept(ctx.manifest.file_count(), [&](std::uint32_t i) -> AcceptEntry {
    const auto f = ctx.manifest.file(i);
    while (next_part != parts.end() && next_part->first < i) ++next_part;
    if (record.complete.contains(i)) {
      auto st = stat_beneath(ctx.dest_dir, final_local_path(record, i, f.path));
      if (st.ok() && *st && S_ISREG((*st)->mode) && (*st)->size == f.size) {
        still_whole.insert(i);
        out.bytes_done += f.size;
        ++out.files_done;
        return {i, f.size, true};
      }
    }
    std::uint64_t offset = 0;
    if (next_part != parts.end() && next_part->first == i && next_part->second <= f.size)
      offset = next_part->second;
    if (offset > 0) offers.emplace_back(i, offset);
    out.bytes_done += offset;
    return {i, offset, false};
  });
  ctx.record.keep_complete(std::move(still_whole));
  ctx.offers.reset(std::move(offers));
  return out;
}

}  // namespace tarvo::core
