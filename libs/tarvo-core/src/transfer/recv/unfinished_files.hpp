#pragma once
// What a receive that ends for good (a cancel on either side, a sender that failed or did not come
// back, files it cannot store) leaves unfinished is taken away: its parts, its record, and the
// top-level folders it made, each only while empty. Files already verified stay where they are,
// and nothing else is touched: no file that the transfer did not make, nothing outside the
// destination, no link followed.

#include "tarvo/core/transfer/recv/record_claims.hpp"
#include "transfer/recv/receive_context.hpp"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvo::core {

// What a discard needs, kept apart from the receive's context: a receive that waits for its sender
// holds this, not its manifest.
struct UnfinishedFiles {
  std::shared_ptr<RecordClaims> claims;
  RecordKey key;
  std::uint64_t claim_mark = 0;  // the claim of the receive that left these
  DirFd dest_dir, partial_dir;
  std::string id_hex;
  // The top-level folders the transfer made, by local name, with what identifies them; read from
  // the record when the discard comes, where empty.
  std::vector<std::pair<std::string, FileIdentity>> folders;
  bool folders_from_record = false;
};

// Of a receive's context. Nothing for one whose destination was never opened.
UnfinishedFiles unfinished_files(const ReceiveContext& ctx);
// Of a record found in the receiver's folder `partial_dir` of `dest_dir` when the node started.
UnfinishedFiles unfinished_files_found(std::shared_ptr<RecordClaims> claims, const RecordKey& key,
                                       const DirFd& dest_dir, const DirFd& partial_dir,
                                       std::string id_hex);

// Takes them away, unless a later receive took the record up since they were noted; true when it
// did. On the blocking pool.
bool discard(const UnfinishedFiles& unfinished);

// The same for a receive that ends for good with its context: its record stops being written.
void discard_unfinished_files(ReceiveContext& ctx);

// A complete receive's record goes, with the receiver's folder when nothing else is in it.
void remove_finished_record(ReceiveContext& ctx);

}  // namespace tarvo::core
