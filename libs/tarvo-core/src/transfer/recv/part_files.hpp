#pragma once
// Files not yet verified whole live in the receiver's own folder under names of their own,
// "{transfer id}.{file index}.part": a file cut off part-way never looks finished, and nothing a
// sender names can reach them. The transfer id is bound to the sender's key and the manifest, so
// no other transfer uses these names.

#include "util/file.hpp"
#include "util/file_beneath.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::core {

std::string part_name(std::string_view id_hex, std::uint32_t index);

// The part of file `index` for writing: made when missing, else the one there, never through a
// link. One with other links is opened but must not be written: writing it changes a file
// elsewhere too.
struct OpenedPart {
  File file;
  std::uint64_t length = 0;
  bool linked = false;
};
base::Result<OpenedPart> open_part(const DirFd& partial, std::string_view id_hex,
                                   std::uint32_t index);

// The transfer's parts that a file may resume from, by index, ascending, with their lengths:
// regular files without other links.
std::vector<std::pair<std::uint32_t, std::uint64_t>> resumable_parts(const DirFd& partial,
                                                                     std::string_view id_hex);

// Removes the transfer's parts: regular files without other links (a name linked to a file
// elsewhere is not the receiver's to take away).
void remove_parts(const DirFd& partial, std::string_view id_hex);

// The transfers that have a record or parts in the receiver's folder, by their ids in hex.
std::vector<std::string> transfers_in(const DirFd& partial);

}  // namespace tarvo::core
