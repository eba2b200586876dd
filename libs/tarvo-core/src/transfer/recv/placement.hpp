#pragma once
// A verified file takes its final name, and only a verified one: its part is moved there without
// replacing anything. The folders on its way are made as it needs them, the top-level ones claimed
// for the transfer as they are made.

#include "tarvo/core/util/blake3_hasher.hpp"
#include "transfer/recv/receive_context.hpp"

#include <string>
#include <string_view>

namespace tarvo::core {

// Where the record says a complete file is, relative to the destination.
std::string final_local_path(const Sidecar& record, std::uint32_t index, std::string_view path);

// Moves the verified part of file `index` (its digest `digest`) to its place beneath the
// destination and records it complete. Where the name is taken by something this transfer did not
// put there: a regular file with the same bytes is kept and the part dropped; else the file takes
// the first free numbered name in the same folder, which the record keeps. On the blocking pool.
base::Result<void> place_verified(ReceiveContext& ctx, std::uint32_t index, const Digest& digest);

// The local name of the top-level folder `name`, the folder made, or found to be the one this
// transfer made. A name taken by something else since it was chosen gives way to the next free
// one. With `record`, what changed goes to the record's journal, else it is kept in memory alone.
// Under the record's lock, as one of its changes.
base::Result<std::string> claim_top_folder(const ReceiveContext& ctx,
                                           ReceiveRecord::Changes& changes, std::string_view name,
                                           bool record);

// Makes the manifest's folders beneath the destination, as the last step of a complete receive;
// failures are ignored. On the blocking pool.
void make_manifest_folders(ReceiveContext& ctx);

}  // namespace tarvo::core
