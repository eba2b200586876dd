/*
 * Takes n bytes back from a transfer's done count, clamping at zero instead of wrapping below it.
 */
#include "transfer/recv/receive_file.hpp"

namespace tarvo::core {

void subtract_transfer_bytes(Transfer& transfer, std::uint64_t n) {
  auto current = transfer.bytes_done.load();
  // A failed exchange reloads current, so the clamp is recomputed; e.g. 100 less 150 stores 0.
  while (!transfer.bytes_done.compare_exchange_weak(current, current > n ? current - n : 0)) {
  }
}

}  // namespace tarvo::core
