/*
 * Finds the receive records left in the given destination folders and, after a wait, discards what
 * no sender came back for. wait_for_found_records scans the folders on a blocking thread through
 * records_in, then hands what it found to a task in `tasks` that sleeps for `wait` and runs
 * `discard` on each, again off the async threads.
 */
#include "transfer/recv/found_records.hpp"

#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/log.hpp"
#include "transfer/recv/part_files.hpp"
#include "transfer/recv/unfinished_files.hpp"

namespace tarvo::core {
namespace {

auto found_log() { return base::logger("tarvo_core::transfer::recv"); }

std::vector<UnfinishedFiles> records_in(const std::shared_ptr<RecordClaims>& claims,
                                        const std::vector<std::filesystem::path>& folders) {
  std::vector<UnfinishedFiles> out;
  for (const auto& folder : folders) {
    auto dest = DirFd::open(folder);
    // A folder that cannot be opened, or has no receiver's folder beneath it, is skipped without a
    // word.
    if (!dest.ok()) continue;
    auto partial = open_dir_beneath(*dest, kPartialDir, false);
    if (!partial.ok()) continue;
    for (auto& id : transfers_in(*partial)) {
      auto key = record_key_for(*dest, id);
      if (!key.ok()) continue;
      found_log()->debug("the receive {} in {} waits for its sender", id, folder.string());
      out.push_back(unfinished_files_found(claims, *key, *dest, *partial, std::move(id)));
    }
  }
  return out;
}

base::Task<void> wait_then_discard(std::vector<UnfinishedFiles> found, base::Clock::duration wait) {
  co_await base::sleep(wait);
  // Capturing `found` by reference holds because this frame awaits the blocking job before it
  // ends.
  auto discarding = base::spawn_blocking([&found] {
    for (const auto& unfinished : found)
      if (discard(unfinished))
        found_log()->debug("the sender of {} did not come back", unfinished.id_hex);
    return true;
  });
  (void)co_await std::move(discarding);
}

}  // namespace

base::Task<void> wait_for_found_records(base::TaskSet<void>& tasks,
                                        std::shared_ptr<RecordClaims> claims,
                                        std::vector<std::filesystem::path> folders,
                                        base::Clock::duration wait) {
  auto finding = base::spawn_blocking([&] { return records_in(claims, folders); });
  auto found = co_await std::move(finding);
  // Nothing is spawned when no record was found; the waiting task is owned by `tasks`, not by this
  // one.
  if (!found.empty()) tasks.spawn(wait_then_discard(std::move(found), wait));
}

}  // namespace tarvo::core
