#pragma once
// What a cancelled receive leaves behind is taken away: a file cut off part-way must not stay
// under a real name, where it looks complete, also after a restart.

#include "transfer/recv/receive_context.hpp"

namespace tarvo::core {

// Removes every file of the manifest that is not verified whole (the record's `complete`), the
// transfer's folders that this leaves empty, and the resume record. Files already verified stay.
// Nothing outside the destination is touched and no link is followed; failures are ignored. Call
// under sidecar_mutex, on the blocking pool.
void discard_unfinished_files(const ReceiveContext& ctx);

}  // namespace tarvo::core
