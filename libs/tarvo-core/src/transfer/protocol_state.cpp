#include "tarvo/core/transfer/protocol_state.hpp"

namespace tarvo::core {

base::Clock::duration TransferTimings::default_backoff(std::uint32_t n) {
  using std::chrono::seconds;
  if (n < 6) return seconds(2);
  if (n <= 20) return seconds(5);
  if (n <= 40) return seconds(15);
  return seconds(30);
}

}  // namespace tarvo::core
