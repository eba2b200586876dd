#pragma once

#include "protocol/messages.hpp"

namespace tarvo::core {

// Refuses a manifest that a receiver must not or cannot write: unsafe or repeated paths, nothing
// to receive, names longer than a file system stores, an entry under the receiver's own
// ".tarvo-partial" folder, a path that is both a file and a folder, or a total that is not the
// sum of its file sizes.
base::Result<void> validate_manifest(const Manifest& manifest);

}  // namespace tarvo::core
