#pragma once
// The destination of an accepted offer made ready, and where each of its files resumes.

#include "tarvo/core/transfer/recv/record_claims.hpp"
#include "transfer/recv/receive_context.hpp"

#include <memory>

#include <vector>

namespace tarvo::core {

// Once per context, its manifest in place: the folder made and opened with the receiver's own
// folder in it, and the resume record read (or a new one with new local names, written). Nothing
// else is made: the top-level folders wait for the first file verified in them. True when no
// record was read: every name was then chosen free of everything in the destination, so nothing
// of the transfer is there yet. `claims` learns that the receive goes on with the record.
base::Result<bool> prepare_destination(ReceiveContext& ctx, std::shared_ptr<RecordClaims> claims);

// Where every file resumes, as the Accept reply's body, with the bytes and files already there: a
// file recorded complete and still whole where the record says is complete, any other resumes
// from the length of its part (0 without one, or with one longer than the file or linked
// elsewhere). A file at the final name that the record does not list is not looked at. A new
// destination (`fresh`) holds none of the files: every one starts at 0 without a look at the
// disk. The context's offers are set to these.
struct ResumePoints {
  Bytes accept;
  std::uint64_t bytes_done = 0;
  std::uint32_t files_done = 0;
};
ResumePoints resume_points(ReceiveContext& ctx, bool fresh);

}  // namespace tarvo::core
