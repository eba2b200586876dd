#pragma once
// Finding an embedded asset by its URL path and unpacking it.

#include "assets/embedded_assets.hpp"
#include "tarvo/base/error.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tarvo::shell {

// The asset for a URL path ("/" is "/index.html"), or null. The table is sorted by path.
const EmbeddedAsset* find_asset(std::span<const EmbeddedAsset> table, std::string_view path);

// The asset's bytes; fails when they do not unpack to exactly the recorded size.
base::Result<std::string> unpack_asset(const EmbeddedAsset& asset);

// The page with the content security policy as its first head element, so that it holds before
// anything else of the page loads.
std::string with_security_policy(std::string html, std::string_view policy);

}  // namespace tarvo::shell
