#pragma once

#include "protocol/messages.hpp"

namespace tarvo::core {

// Refuses a manifest that a receiver must not write: unsafe or repeated paths, nothing to receive,
// or a total that is not the sum of its file sizes.
base::Result<void> validate_manifest(const Manifest& manifest);

}  // namespace tarvo::core
