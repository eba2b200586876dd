#pragma once
// Every wait of the engine in one record, so that tests can shorten them.

#include "tarvo/base/async/time.hpp"

#include <chrono>

namespace tarvo::desktop {

struct Timings {
  // An unchanged tray text is written at most once in this time.
  base::Clock::duration tray_debounce = std::chrono::seconds(1);
  // After a network change at sign-in, before the address is published.
  base::Clock::duration publish_wait = std::chrono::milliseconds(1500);
  // A sender whose resolve failed is not asked about again within this time.
  base::Clock::duration resolve_retry = std::chrono::seconds(60);
  // The account refresh loop.
  base::Clock::duration refresh_period = std::chrono::seconds(120);
  // The update loop: the first check after start, then the pause after each check.
  base::Clock::duration update_first_wait = std::chrono::seconds(30);
  base::Clock::duration update_period = std::chrono::seconds(21600);
};

}  // namespace tarvo::desktop
