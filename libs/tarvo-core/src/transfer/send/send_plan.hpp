#pragma once
// The first step of an outgoing transfer: the chosen paths become the manifest offered to the peer
// and the local file behind each of its entries. Reads the file system only; blocking, so it runs
// on the blocking pool.

#include "tarvo/base/error.hpp"
#include "tarvo/core/protocol/messages.hpp"

#include <filesystem>
#include <span>
#include <vector>

namespace tarvo::core {

struct SendPlan {
  Manifest manifest;
  // One absolute path per manifest file, in manifest order: sources[i] is sent as file index i.
  std::vector<std::filesystem::path> sources;
};

// The chosen paths in the order chosen, absolute or relative to the working directory. Chosen
// links are followed; links met inside a chosen folder are skipped. Two chosen items with the same
// name are refused, since their entries would overwrite each other on the receiver.
base::Result<SendPlan> build_send_plan(std::span<const std::filesystem::path> paths);

}  // namespace tarvo::core
