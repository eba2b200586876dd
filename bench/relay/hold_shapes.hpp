#pragma once
// What a hostile device's holds leave honest clients: a relay with its default caps, the holds of
// silent connections or idle links that once shut everyone out of an address or of the relay,
// and honest links from one address beside them.

#include <filesystem>

namespace tarvo::bench {

// Runs each shape against a relay of its own and prints how many honest links were served; whether
// all were.
bool run_hold_shapes(const std::filesystem::path& work);

}  // namespace tarvo::bench
