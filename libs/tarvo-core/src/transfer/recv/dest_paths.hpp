#pragma once
// Where the files of an offer land in the destination folder.

#include "protocol/messages.hpp"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace tarvo::core {

// The local path of a manifest path: its first component taken through `rename`, the rest appended
// one component at a time.
std::filesystem::path resolve_dest_path(const std::filesystem::path& dest,
                                        const std::map<std::string, std::string>& rename,
                                        std::string_view path);

// A name for `name` in `dir` that no existing item uses and that is not in `taken`: "name (2).ext",
// "(3)", ... "(9999)", then the name with the current time.
std::string unique_dest_name(const std::filesystem::path& dir, const std::string& name,
                             const std::set<std::string>& taken = {});

// The local names of a new receive's top-level items that must differ from what `dest` holds:
// visited in ascending order, each distinct from the items on disk, from the names chosen before
// it and from the manifest's other top-level names.
std::map<std::string, std::string> choose_local_names(const std::filesystem::path& dest,
                                                      const Manifest& manifest);

// Whether `path` lies inside `dest` once both are read lexically.
bool path_is_inside(const std::filesystem::path& dest, const std::filesystem::path& path);

// The first component of a manifest path.
std::string_view top_level_name(std::string_view path);

}  // namespace tarvo::core
