#pragma once
// How often one device may report transfers: a burst, then a steady pace. A real device reports
// each transfer once per outcome; one that reports far faster only fills the disk.

#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

namespace tarvo::directory {

class ReportRate {
 public:
  using Clock = std::chrono::steady_clock;

  ReportRate(std::size_t burst, Clock::duration per_report) : burst_(burst), per_report_(per_report) {}

  // Whether the device may report one more now; counted when it may.
  bool allow(const std::string& device_id, Clock::time_point now = Clock::now());

 private:
  // A device's allowance: full again at `full_at`, each report moving it one pace later.
  std::unordered_map<std::string, Clock::time_point> full_at_;
  std::size_t burst_;
  Clock::duration per_report_;
};

}  // namespace tarvo::directory
