#pragma once
// What the receive task and every file handler of one accepted offer share.

#include "protocol/messages.hpp"
#include "tarvo/base/async/async_mutex.hpp"
#include "transfer/recv/sidecar.hpp"

#include <filesystem>
#include <memory>

namespace tarvo::core {

struct ReceiveContext {
  std::filesystem::path dest;
  std::filesystem::path sidecar_path;
  Manifest manifest;
  // Held by every reader or writer of `sidecar` and by every write of the sidecar file.
  base::AsyncMutex sidecar_mutex;
  Sidecar sidecar;
};

// dest/.tarvo-partial/{transfer id}.json
std::filesystem::path sidecar_path_for(const std::filesystem::path& dest, const TransferId& id);

// Writes the record as the whole new content of the sidecar file, making its folder first.
base::Result<void> store_sidecar(const std::filesystem::path& path, const Sidecar& sidecar);

}  // namespace tarvo::core
