#pragma once
// The short notice to the directory that files are on their way to a device.

#include "tarvo/core/directory/client.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tarvo::desktop {

// POST /api/transfers/knock with {device_id, root_name, total_bytes}; the outcome is dropped
// without a log. Started by the send command, which never waits for it.
base::Task<void> send_knock(std::shared_ptr<core::DirectoryClient> client, std::string device_id,
                            std::string root_name, std::uint64_t total_bytes);

}  // namespace tarvo::desktop
