#pragma once
// The resume record of a receive, kept as `.tarvo-partial/{transfer id}.json` in the destination.

#include "tarvo/base/error.hpp"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tarvo::core {

struct Sidecar {
  // Top-level manifest names stored under another local name, with that name.
  std::map<std::string, std::string> rename;
  // Indices of the files received and verified.
  std::set<std::uint32_t> complete;
  std::uint32_t total_files = 0;

  bool operator==(const Sidecar&) const = default;
};

inline constexpr std::string_view kPartialDir = ".tarvo-partial";

// One compact JSON object: "rename", "complete" (ascending), "total_files".
std::string write_sidecar(const Sidecar& sidecar);
base::Result<Sidecar> read_sidecar(std::string_view text);

}  // namespace tarvo::core
