#include "transfer/recv/unfinished_files.hpp"

#include "transfer/recv/part_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tarvo::core {
namespace {

// A record found at start is read for its folders within this; a longer one (which this program
// does not write for any offer it takes) keeps its folders.
constexpr std::uint64_t kFoundRecordLimit = 64ull << 20;

DirFd duplicate(const DirFd& dir) {
  return DirFd::adopt(dir ? ::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0) : -1);
}

void remove_everything(const UnfinishedFiles& u) {
  auto folders = u.folders;
  if (u.folders_from_record) {
    auto record = read_record_files(u.partial_dir, u.id_hex, kFoundRecordLimit);
    if (record.ok())
      for (const auto& [name, identity] : record->made) {
        auto renamed = record->rename.find(name);
        folders.emplace_back(renamed == record->rename.end() ? name : renamed->second, identity);
      }
  }
  remove_parts(u.partial_dir, u.id_hex);
  // Only the folder the transfer made, and only empty: a folder is never removed with what is in
  // it.
  for (const auto& [local, identity] : folders) {
    if (local.find('/') != std::string::npos) continue;
    struct statx st;
    if (::statx(u.dest_dir.get(), local.c_str(), AT_SYMLINK_NOFOLLOW, entry_facts_mask(), &st) != 0)
      continue;
    const auto facts = entry_facts(st);
    if (S_ISDIR(facts.mode) && facts.identity == identity)
      (void)::unlinkat(u.dest_dir.get(), local.c_str(), AT_REMOVEDIR);
  }
  // The base last: while it is there, the record is there to be discarded again.
  (void)::unlinkat(u.partial_dir.get(), record_journal_name(u.id_hex).c_str(), 0);
  (void)::unlinkat(u.partial_dir.get(), (record_base_name(u.id_hex) + ".tmp").c_str(), 0);
  (void)::unlinkat(u.partial_dir.get(), record_base_name(u.id_hex).c_str(), 0);
  (void)::unlinkat(u.dest_dir.get(), std::string(kPartialDir).c_str(), AT_REMOVEDIR);
}

}  // namespace

UnfinishedFiles unfinished_files(const ReceiveContext& ctx) {
  UnfinishedFiles out;
  if (!ctx.dest_dir || !ctx.partial_dir) return out;  // nothing was made yet
  out.claims = ctx.record_claims;
  out.key = ctx.record_key;
  out.claim_mark = ctx.claim_mark;
  out.dest_dir = duplicate(ctx.dest_dir);
  out.partial_dir = duplicate(ctx.partial_dir);
  out.id_hex = ctx.record.id_hex();
  out.folders = ctx.record.made_folders();
  return out;
}

UnfinishedFiles unfinished_files_found(std::shared_ptr<RecordClaims> claims, const RecordKey& key,
                                       const DirFd& dest_dir, const DirFd& partial_dir,
                                       std::string id_hex) {
  UnfinishedFiles out;
  out.claim_mark = claims->last_claim(key);
  out.claims = std::move(claims);
  out.key = key;
  out.dest_dir = duplicate(dest_dir);
  out.partial_dir = duplicate(partial_dir);
  out.id_hex = std::move(id_hex);
  out.folders_from_record = true;
  return out;
}

bool discard(const UnfinishedFiles& unfinished) {
  if (!unfinished.dest_dir || !unfinished.partial_dir) return true;
  if (!unfinished.claims) {
    remove_everything(unfinished);
    return true;
  }
  return unfinished.claims->discard_unless_claimed(unfinished.key, unfinished.claim_mark,
                                                   [&] { remove_everything(unfinished); });
}

void remove_finished_record(ReceiveContext& ctx) {
  ctx.record.remove();
  if (!ctx.partial_dir) return;
  remove_parts(ctx.partial_dir, ctx.record.id_hex());
  (void)::unlinkat(ctx.dest_dir.get(), std::string(kPartialDir).c_str(), AT_REMOVEDIR);
}

void discard_unfinished_files(ReceiveContext& ctx) {
  if (!discard(unfinished_files(ctx))) return;
  ctx.record.remove();
}

}  // namespace tarvo::core
