#pragma once
// What a directory service is started with.

#include "tarvo/core/directory/records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tarvo::directory {

struct ServiceOptions {
  std::string listen = "127.0.0.1:0";
  std::string db_path;
  std::vector<std::string> relays;
  // Served read-only at "/downloads/" when set.
  std::optional<std::string> downloads_dir;
  std::uint64_t sign_in_interval_secs = 2;
  std::uint64_t sign_in_expires_in = 600;
  core::Limits limits{10ull << 30, 10, 20, 0, 0};
};

}  // namespace tarvo::directory
