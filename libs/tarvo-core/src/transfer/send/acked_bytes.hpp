#pragma once
// A file's bytes counted towards its transfer as the receiver acknowledges them. The connection
// buffers far ahead of the link (up to its send window), so bytes counted when written ran ahead of
// the receiver by minutes on a slow link and stood still while the buffer filled; acknowledged
// bytes move with what arrived, a few packets at a time.

#include "tarvo/core/transfer/state/transfer.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>

namespace tarvo::core {

class AckedBytes {
 public:
  // The file's `data` bytes follow `lead` bytes (its header frame) on the stream.
  AckedBytes(std::shared_ptr<Transfer> transfer, std::uint64_t lead, std::uint64_t data)
      : transfer_(std::move(transfer)), lead_(lead), data_(data) {}

  // The stream offset up to which the receiver acknowledged every byte; from any thread.
  void acknowledged(std::uint64_t offset) {
    advance(std::min(offset > lead_ ? offset - lead_ : 0, data_));
  }
  // Counts whatever the acknowledgements have not told yet: the verdict came, so the receiver
  // has every byte. Later acknowledgements add nothing.
  void settle() { advance(data_); }

  // A watch for the stream's acknowledgements that keeps this counter alive.
  static auto watch(std::shared_ptr<AckedBytes> self) {
    return [self = std::move(self)](std::uint64_t offset) { self->acknowledged(offset); };
  }

 private:
  // Raises the count to `to` bytes of the file, adding the difference once however the calls
  // interleave.
  void advance(std::uint64_t to) {
    auto counted = counted_.load();
    while (counted < to) {
      if (counted_.compare_exchange_weak(counted, to)) {
        transfer_->add_transfer_bytes(to - counted);
        return;
      }
    }
  }

  std::shared_ptr<Transfer> transfer_;
  const std::uint64_t lead_;
  const std::uint64_t data_;
  std::atomic<std::uint64_t> counted_{0};
};

}  // namespace tarvo::core
