#pragma once

#include "tarvo/base/error.hpp"
#include "tarvo/net/endpoint_id.hpp"

#include <filesystem>

namespace tarvo::core {

struct Identity {
  net::SecretKey secret;
  std::filesystem::path key_file;
};

// Loads `identity.key` from the directory, or writes a new random key there when the file does not
// exist. An existing file is never replaced, whatever is wrong with it.
base::Result<Identity> load_or_create_identity(const std::filesystem::path& directory);

// The secret key held by the text of a key file.
base::Result<net::SecretKey> parse_identity_text(std::string_view text);

}  // namespace tarvo::core
