#pragma once
// One tarvo-node transfer of a file on loopback, timed: straight between the nodes, or through a
// relay with addresses that hold only its URL.

#include <filesystem>
#include <optional>
#include <string>

namespace tarvo::bench {

struct TransferRun {
  double mbps = 0;  // 10^6 bytes a second, from the sender's start to its exit
  double seconds = 0;
  std::string path;  // as the sender reported it
};

// Sends `file` from one tarvo-node to another, through the relay at `relay_url` when one is
// given; nullopt, with the reason on standard error, when the transfer failed.
std::optional<TransferRun> timed_transfer(const std::filesystem::path& work,
                                          const std::filesystem::path& file,
                                          const std::string& relay_url = {});

}  // namespace tarvo::bench
