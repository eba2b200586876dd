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

// The same as a path relative to the destination folder, "/" between components: what the
// received files are opened by, beneath the destination's open folder.
std::string local_relative_path(const std::map<std::string, std::string>& rename, std::string_view path);

// A name for `name` in `dir` that no existing entry uses (a link counts, even a dangling one) and
// that is not in `taken`: "name (2).ext", "(3)", ... "(9999)", then the name with the current time.
std::string unique_dest_name(const std::filesystem::path& dir, const std::string& name,
                             const std::set<std::string>& taken = {});

// The local names of a receive's top-level items, visited in ascending order, each distinct from
// the names chosen before it and from the manifest's other top-level names. A new receive
// (`earlier` null) avoids everything `dest` holds. A resumed one keeps the names of the earlier
// attempt (its record's map, empty when the record could not be read) where what stands there
// can be that attempt's partial item (a regular file no longer than the manifest's, or a real
// folder), and otherwise avoids it like a new receive. With the record lost, a plain name is kept
// only while no numbered sibling shows that the earlier attempt had to go around it.
std::map<std::string, std::string> choose_local_names(const std::filesystem::path& dest,
                                                      const Manifest& manifest,
                                                      const std::map<std::string, std::string>* earlier = nullptr,
                                                      bool record_lost = false);

// Whether `path` lies inside `dest` once both are read lexically.
bool path_is_inside(const std::filesystem::path& dest, const std::filesystem::path& path);

// The first component of a manifest path.
std::string_view top_level_name(std::string_view path);

}  // namespace tarvo::core
