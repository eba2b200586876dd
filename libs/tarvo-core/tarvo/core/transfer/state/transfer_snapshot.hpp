#pragma once
// A plain copy of a transfer as the engine and the front end see it.

#include "tarvo/base/strict_json.hpp"
#include "tarvo/core/transfer/state/path_kind.hpp"
#include "tarvo/core/transfer/state/transfer.hpp"
#include "tarvo/core/transfer/state/transfer_status.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo::core {

// Fields in the order of their JSON keys.
struct TransferSnapshot {
  std::string id;  // transfer_id_hex
  Direction direction = Direction::send;
  std::string peer;  // the peer's endpoint id text
  std::string root_name;
  std::uint64_t total_bytes = 0;
  std::uint32_t total_files = 0;
  std::uint64_t bytes_done = 0;
  std::uint32_t files_done = 0;
  std::uint64_t relayed_bytes = 0;
  PathKind path = PathKind::unknown;
  std::uint64_t speed_bps = 0;  // 0 whenever the status is terminal
  TransferStatus status;
  std::uint64_t started_at = 0;
  std::optional<std::string> dest_dir;  // the receive folder as displayed text

  bool operator==(const TransferSnapshot&) const = default;
};

// May take a speed sample.
TransferSnapshot transfer_snapshot(const Transfer& transfer,
                                   SpeedSampler::Clock::time_point now = SpeedSampler::Clock::now());

// Appends the snapshot's keys, in order, to `out` (an object).
void append_snapshot_json(base::json::OrderedJson& out, const TransferSnapshot& snapshot);
base::json::OrderedJson snapshot_to_json(const TransferSnapshot& snapshot);

}  // namespace tarvo::core
