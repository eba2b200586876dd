/*
 * Builds the failure texts for a receive that cannot store its files, and collects reports in
 * StoreFailure: the first report's error is kept, every report's streams are held open, and the
 * token is cancelled so reported() wakes.
 */
#include "transfer/recv/store_failure.hpp"

namespace tarvo::core {

std::string store_failure_reason(const std::filesystem::path& dest, const base::Error& error) {
  return fmt::format("cannot write to {}: {}. Choose another folder in Settings.", dest.string(),
                     error.root().message());
}

std::string store_failure_detail(const base::Error& error) {
  return fmt::format(
      "the receiver cannot write to its folder: {}. Ask them to choose another folder in Settings.",
      error.root().message());
}

bool repeats_replaced_outcome(const Transfer& transfer, const TransferStatus& failed) {
  // False when the record replaced no finished one.
  return transfer.replaced_outcome && *transfer.replaced_outcome == failed;
}

void StoreFailure::report(base::Error error, net::BiStream streams) {
  std::lock_guard lock(mutex_);
  // Later reports keep the first error and only add their streams.
  if (!error_) error_ = std::move(error);
  kept_.push_back(std::move(streams));
  signal_.cancel();
}

std::optional<base::Error> StoreFailure::error() const {
  std::lock_guard lock(mutex_);
  return error_;
}

base::Task<void> StoreFailure::reported() const { co_await signal_.cancelled(); }

}  // namespace tarvo::core
