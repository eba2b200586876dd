#pragma once
// The destination of an accepted offer made ready, and where each of its files resumes.

#include "transfer/recv/receive_context.hpp"

#include <vector>

namespace tarvo::core {

// Once per context, its manifest in place: the folder made and opened, the resume record read (or
// a new one with new local names), the top-level folders made, the record written back, and the
// manifest's folders made. True when no record was read: every name was then chosen free of
// everything in the destination, so nothing of the transfer is there yet.
base::Result<bool> prepare_destination(ReceiveContext& ctx);

// Where every file resumes, as the Accept reply's body, with the bytes and files already there; a
// recorded file that is no longer whole is complete no more. A new destination (`fresh`) holds
// none of the files: every one starts at 0 without a look at the disk.
struct ResumePoints {
  Bytes accept;
  std::uint64_t bytes_done = 0;
  std::uint32_t files_done = 0;
};
ResumePoints resume_points(ReceiveContext& ctx, bool fresh);

}  // namespace tarvo::core
