/*
 * Checks that default_backoff steps from 2 s through 5 s and 15 s to 30 s as attempts grow. Each
 * step is tested at its first and last attempt count.
 */
#include "tarvo/core/transfer/protocol_state.hpp"

#include <gtest/gtest.h>

using namespace tarvo::core;
using std::chrono::seconds;

TEST(Backoff, PausesGrowWithTheAttemptCount) {
  struct Case {
    std::uint32_t attempts;
    seconds pause;
  } cases[] = {{0, seconds(2)},  {1, seconds(2)},  {5, seconds(2)},   {6, seconds(5)},
               {20, seconds(5)}, {21, seconds(15)}, {40, seconds(15)}, {41, seconds(30)},
               {20000, seconds(30)}};
  for (auto c : cases) EXPECT_EQ(TransferTimings::default_backoff(c.attempts), c.pause) << c.attempts;
}
