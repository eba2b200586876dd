#pragma once
// The body of POST /api/transfers/report: one finished transfer.

#include "tarvo/base/strict_json.hpp"

#include <cstdint>
#include <string>

namespace tarvo::core {

struct TransferReport {
  std::string transfer_id;  // 32 lowercase hexadecimal characters
  std::string direction;    // "send" or "receive"
  std::string peer_device;
  std::uint64_t bytes = 0;
  std::uint64_t relayed_bytes = 0;
  std::uint32_t files = 0;
  std::string status;  // "completed", "cancelled" or "failed"
  std::uint64_t started_at = 0;
  std::uint64_t finished_at = 0;
  std::string root_name;
};

base::json::OrderedJson transfer_report_to_json(const TransferReport& r);

}  // namespace tarvo::core
