#pragma once
// Where the files of an offer land in the destination folder.

#include "tarvo/core/protocol/compact_manifest.hpp"
#include "transfer/recv/sidecar.hpp"
#include "util/file_beneath.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::core {

// The local path of a manifest path, relative to the destination folder: its first component
// taken through `rename`, "/" between components. What the received files are opened by, beneath
// the destination's open folder.
std::string local_relative_path(const std::map<std::string, std::string>& rename, std::string_view path);

// A name for `name` in `dir` that no existing entry uses (a link counts, even a dangling one) and
// that `taken` does not refuse: "name (2).ext", "(3)", ... "(9999)", then the name with the current
// time, then that with " (2)", " (3)", ...; the stem, then the extension, cut short where that
// would make a name longer than a file system stores. Every name given is checked free.
std::string unique_dest_name(const std::filesystem::path& dir, const std::string& name,
                             const std::function<bool(const std::string&)>& taken = {});

// A top-level item of a manifest: the first component of its paths, and whether it is a folder.
struct TopLevelItem {
  std::string_view name;
  bool folder = false;
};
// Each top-level item once, in ascending byte order of their names.
std::vector<TopLevelItem> top_level_items(const CompactManifest& manifest);

// The local names of a receive's top-level items, visited in ascending order, each distinct from
// the names chosen before it and from the manifest's other top-level names as the destination
// compares them (`names_fold`: ignoring case, as `name_key` does; else byte for byte). A new receive (`earlier` null) avoids everything `dest` holds. A
// resumed one keeps the names of its record where nothing is there yet, or where what is there is
// the item that the record says this transfer made; what else is there is someone else's, and is
// avoided like in a new receive. The identities of items that keep their names are carried over.
// Nothing is made here: a top-level folder is made when the first thing in it takes its place.
struct LocalNames {
  std::map<std::string, std::string> rename;
  std::map<std::string, FileIdentity> made;
};
LocalNames choose_local_names(const std::filesystem::path& dest, const DirFd& dest_dir,
                              const std::vector<TopLevelItem>& items, const Sidecar* earlier = nullptr,
                              bool names_fold = false);

// Whether `local` is a name that a receive may have recorded for the top-level item `name`: the
// name itself or one of its numbered variants, one plain component.
bool plausible_local_name(const std::string& name, const std::string& local);

// The first component of a manifest path.
std::string_view top_level_name(std::string_view path);

}  // namespace tarvo::core
