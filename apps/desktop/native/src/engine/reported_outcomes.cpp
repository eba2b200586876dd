/*
 * Remembers which transfer outcome keys were already reported, so record returns true only the
 * first time a key is seen.
 */
#include "tarvo/desktop/engine/reported_outcomes.hpp"

#include <string_view>

namespace tarvo::desktop {

bool ReportedOutcomes::record(std::string key, const std::vector<core::TransferSnapshot>* listed) {
  return keys_.with([&](std::unordered_set<std::string>& keys) {
    if (listed) {
      std::unordered_set<std::string_view> ids;
      for (const auto& t : *listed) ids.insert(t.id);
      // Keys start with a transfer id before the first colon; a key whose transfer is no longer
      // listed is forgotten, and a key without a colon is compared whole.
      std::erase_if(keys, [&](const std::string& k) {
        return !ids.contains(std::string_view(k).substr(0, k.find(':')));
      });
    }
    return keys.insert(std::move(key)).second;
  });
}

std::unordered_set<std::string> ReportedOutcomes::keys() const {
  return keys_.with([](const std::unordered_set<std::string>& keys) { return keys; });
}

}  // namespace tarvo::desktop
