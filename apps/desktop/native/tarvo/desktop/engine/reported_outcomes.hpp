#pragma once
// The transfer outcomes already reported to the directory, each once: keys "{id}:{status}".

#include "tarvo/core/transfer/state/transfer_snapshot.hpp"
#include "tarvo/desktop/engine/locked.hpp"

#include <string>
#include <unordered_set>
#include <vector>

namespace tarvo::desktop {

class ReportedOutcomes {
 public:
  // Records the key; false when it was recorded already. Given the node's transfers (none
  // before it runs), it first forgets the keys of transfers no longer listed (cleared or
  // replaced), so that the set stays as small as the list of transfers.
  bool record(std::string key, const std::vector<core::TransferSnapshot>* listed);
  std::unordered_set<std::string> keys() const;

 private:
  Locked<std::unordered_set<std::string>> keys_;
};

}  // namespace tarvo::desktop
