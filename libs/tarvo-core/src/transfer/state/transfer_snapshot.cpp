/*
 * Turns a Transfer into a TransferSnapshot of plain values, and that snapshot into ordered JSON.
 * Each field is read on its own, so the counters may come from slightly different moments. Only
 * bytes_done, speed and status come from a single sample_progress call.
 */
#include "tarvo/core/transfer/state/transfer_snapshot.hpp"

#include "tarvo/core/util/paths.hpp"
#include "tarvo/core/util/transfer_id.hpp"

namespace tarvo::core {

TransferSnapshot transfer_snapshot(const Transfer& transfer, SpeedSampler::Clock::time_point now) {
  auto progress = transfer.sample_progress(now);
  TransferSnapshot s;
  s.id = transfer_id_hex(transfer.id());
  s.direction = transfer.direction();
  s.peer = transfer.peer().to_string();
  s.root_name = transfer.root_name();
  s.total_bytes = transfer.total_bytes.load();
  s.total_files = transfer.total_files.load();
  s.bytes_done = progress.bytes_done;
  s.files_done = transfer.files_done.load();
  s.relayed_bytes = transfer.relayed_bytes.load();
  s.path = transfer.path();
  s.speed_bps = progress.speed_bps;
  // The status read with the speed, so that a snapshot never shows a speed for a finished transfer.
  s.status = std::move(progress.status);
  s.started_at = transfer.started_at();
  // Only a set destination is converted through to_utf8_lossy; otherwise dest_dir stays empty.
  if (auto dest = transfer.dest()) s.dest_dir = to_utf8_lossy(dest->native());
  return s;
}

void append_snapshot_json(base::json::OrderedJson& out, const TransferSnapshot& s) {
  out["id"] = s.id;
  out["direction"] = direction_name(s.direction);
  out["peer"] = s.peer;
  out["root_name"] = s.root_name;
  out["total_bytes"] = s.total_bytes;
  out["total_files"] = s.total_files;
  out["bytes_done"] = s.bytes_done;
  out["files_done"] = s.files_done;
  out["relayed_bytes"] = s.relayed_bytes;
  out["path"] = path_kind_name(s.path);
  out["speed_bps"] = s.speed_bps;
  out["status"] = status_to_json(s.status);
  out["started_at"] = s.started_at;
  // An absent destination is written as null, so the dest_dir key is always present.
  if (s.dest_dir)
    out["dest_dir"] = *s.dest_dir;
  else
    out["dest_dir"] = nullptr;
}

base::json::OrderedJson snapshot_to_json(const TransferSnapshot& snapshot) {
  // append_snapshot_json fills an existing object; this wraps it to build a standalone snapshot.
  base::json::OrderedJson out = base::json::OrderedJson::object();
  append_snapshot_json(out, snapshot);
  return out;
}

}  // namespace tarvo::core
