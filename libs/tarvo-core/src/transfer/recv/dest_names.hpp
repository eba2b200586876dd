#pragma once
// How the destination folder compares names, found by trying it: an ordinary Linux folder takes
// `Makefile` and `makefile` as two files, a FAT or exFAT stick or a case-folding folder as one.
// Only where the folder itself would take two of a manifest's entries as one is the offer refused.

#include "tarvo/base/error.hpp"
#include "tarvo/core/protocol/compact_manifest.hpp"
#include "tarvo/core/protocol/messages.hpp"
#include "util/file_beneath.hpp"

#include <filesystem>
#include <optional>
#include <string_view>

namespace tarvo::core {

struct DestNames {
  // The folder takes some names that differ as one (case, trailing dots or blanks, composed and
  // decomposed accents): names are then compared as `name_key` does.
  bool folds = false;
  // Two entries of the manifest that the folder would take as one, named both.
  std::optional<DeclineReason> clash;
};

// Makes the destination folder when it is missing and tries how it compares names, in a folder
// of its own beneath the receiver's `.tarvo-partial`; then, where it folds names, looks for two
// entries of the manifest that it would take as one. On the blocking pool.
base::Result<DestNames> screen_destination(const std::filesystem::path& dest,
                                           const CompactManifest& manifest);

// Whether `a` and `b` open the same entry in the empty folder `scratch` (a file named `a` is made
// there and removed again).
bool same_entry_in(const DirFd& scratch, std::string_view a, std::string_view b);

}  // namespace tarvo::core
