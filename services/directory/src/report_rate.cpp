#include "report_rate.hpp"

#include <algorithm>

namespace tarvo::directory {

bool ReportRate::allow(const std::string& device_id, Clock::time_point now) {
  // Devices back at a full allowance need no entry: forget them once there are many.
  if (full_at_.size() > 4096) std::erase_if(full_at_, [&](const auto& e) { return e.second <= now; });
  auto& full_at = full_at_[device_id];
  const auto from = std::max(full_at, now);
  if (from + per_report_ > now + per_report_ * static_cast<long>(burst_)) return false;
  full_at = from + per_report_;
  return true;
}

}  // namespace tarvo::directory
