#include "engine/size_text.hpp"

#include <fmt/format.h>

#include <cmath>
#include <iterator>

namespace tarvo::desktop {

std::string size_text(std::uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
  // Dividing by 1024 is exact in binary, so a tie stays a tie for the rounding below.
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  while (value >= 1024 && unit + 1 < std::size(kUnits)) {
    value /= 1024;
    ++unit;
  }
  if (value == std::floor(value)) return fmt::format("{:.0f} {}", value, kUnits[unit]);
  // Round half to even on the exact binary value: a tie at the third decimal is rare but real
  // (1152 bytes are 1.125 KiB).
  double hundredths = value * 100;
  double rounded = std::nearbyint(hundredths);
  return fmt::format("{:.2f} {}", rounded / 100, kUnits[unit]);
}

}  // namespace tarvo::desktop
