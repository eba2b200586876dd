#pragma once
// What a cancelled receive leaves behind is taken away: a file cut off part-way must not stay
// under a real name, where it looks complete, also after a restart. Only what this transfer made
// goes: a name its record holds may stand for someone else's file by now.

#include "transfer/recv/receive_context.hpp"

#include <string>
#include <vector>

namespace tarvo::core {

// The files of a receive that a cancel takes away, kept apart from the receive's context: a
// receive that waits for its sender holds this, not its manifest.
struct UnfinishedFiles {
  DirFd dest_dir;
  std::string sidecar_name;
  // A top-level item this transfer made, by its local name and what identifies it.
  struct Item {
    std::string local;
    FileIdentity made;
    bool folder = false;
    std::vector<std::string> files;    // relative to the destination, not verified whole
    std::vector<std::string> folders;  // beneath the item, relative to the destination, deepest first
  };
  std::vector<Item> items;
};

// The files of the manifest not verified whole (the record's `complete`) that lie in the top-level
// items this transfer made (the record's `made`). Call under sidecar_mutex, on the blocking pool.
UnfinishedFiles unfinished_files(const ReceiveContext& ctx);

// Removes those files, the folders of the items that this leaves empty, and the resume record,
// each item only while what stands at its name is what the transfer made: never a file that was
// there before, nor one someone put there since. Files already verified stay. Nothing outside the
// destination is touched and no link is followed; failures are ignored. On the blocking pool.
void discard(const UnfinishedFiles& unfinished);

inline void discard_unfinished_files(const ReceiveContext& ctx) { discard(unfinished_files(ctx)); }

}  // namespace tarvo::core
