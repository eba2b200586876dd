#pragma once
// A receive that cannot store what it is sent: the folder cannot be made or written, the disk is
// full, the resume record cannot be written. Dialling again would not mend it, so the receive
// ends for good and says so: this side's record fails with a reason that names the folder and
// the system's reason, and the sender hears the same reason (without the folder) in the close.

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/error.hpp"
#include "tarvo/core/transfer/state/transfer.hpp"
#include "tarvo/net/connection.hpp"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::core {

// "cannot write to {dest}: {the system's reason}", and what to do about it.
std::string store_failure_reason(const std::filesystem::path& dest, const base::Error& error);
// "the receiver cannot write to its folder: {the system's reason}", and what to do, for the sender.
std::string store_failure_detail(const base::Error& error);

// Whether `failed` repeats the outcome of the finished record this transfer's record replaced: a
// sender that offers again after such a failure hears it as a decline.
bool repeats_replaced_outcome(const Transfer& transfer, const TransferStatus& failed);

// The first file of a connection that could not be stored. Its handler leaves its streams here,
// open until the file phase has closed the connection: the sender then learns of the end by the
// close, not by a stream reset that it would take for an interruption.
class StoreFailure {
 public:
  void report(base::Error error, net::BiStream streams);
  std::optional<base::Error> error() const;
  // Completes at the first report.
  base::Task<void> reported() const;

 private:
  mutable std::mutex mutex_;
  std::optional<base::Error> error_;
  std::vector<net::BiStream> kept_;
  base::CancellationToken signal_;
};

}  // namespace tarvo::core
