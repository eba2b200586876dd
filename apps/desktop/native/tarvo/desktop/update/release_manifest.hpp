#pragma once
// The release manifest at "/downloads/update.json": the newest release's version, and per
// platform the package's URL and its minisign signature (the signature file's text, base64).
//
//   {"version": "0.2.7", "notes": "...", "pub_date": "...",
//    "platforms": {"linux-x86_64": {"url": "https://.../tarvo-desktop", "signature": "..."}}}

#include "tarvo/base/error.hpp"

#include <map>
#include <string>
#include <string_view>

namespace tarvo::update {

struct ReleasePackage {
  std::string url;
  std::string signature;  // base64 of the signature file's text
};

struct ReleaseManifest {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::map<std::string, ReleasePackage> platforms;
};

// The platform key of this build, e.g. "linux-x86_64".
std::string_view current_platform_key();

base::Result<ReleaseManifest> parse_release_manifest(std::string_view text);
std::string write_release_manifest(const ReleaseManifest& manifest);

// Dotted numeric versions ("0.2.6", a leading "v" allowed, a "-pre" suffix sorting before the
// release); fails for anything else. Negative: a before b.
base::Result<int> compare_versions(std::string_view a, std::string_view b);

}  // namespace tarvo::update
