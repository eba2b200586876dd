#pragma once
// Minisign keys and signatures: Ed25519 over the BLAKE2b-512 digest of the file ("ED"), a key id
// that names the key, and a global signature over the signature and its trusted comment.

#include "tarvo/base/error.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::update {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSecretKey {
  KeyId key_id{};
  std::array<std::uint8_t, 64> key{};  // libsodium's form: seed and public key
  MinisignPublicKey public_key() const;
};

// A public key as configured: the whole public key file base64-encoded (the 152-character form),
// the key file's text, or its bare base64 line.
base::Result<MinisignPublicKey> parse_public_key(std::string_view text);
// The key file's text: "untrusted comment: minisign public key: {KEYID}\n{base64}\n".
std::string public_key_file(const MinisignPublicKey& key);
// The key file's text base64-encoded, as the update settings hold it.
std::string public_key_setting(const MinisignPublicKey& key);

// The trusted comment of a signature file (its text), once the key id is the key's and the global
// signature over the signature and the comment holds. Needs no package: what the comment says can
// be relied on before the package is fetched.
base::Result<std::string> verified_trusted_comment(const MinisignPublicKey& key, std::string_view signature);
// Checks `signature` over `data` with `key`: the algorithm must be the prehashed one, the key id
// the key's, and both signatures must hold. Gives the trusted comment.
base::Result<std::string> verify_signature(const MinisignPublicKey& key, std::span<const std::uint8_t> data,
                                           std::string_view signature);

// A new key pair from the system's secure random source.
MinisignSecretKey generate_secret_key();
// The signature file's text for `data`.
std::string sign(const MinisignSecretKey& key, std::span<const std::uint8_t> data,
                 std::string_view trusted_comment);

// An unencrypted secret key file (what `minisign -G -W` writes) and back.
std::string secret_key_file(const MinisignSecretKey& key);
base::Result<MinisignSecretKey> parse_secret_key_file(std::string_view text);

// Standard base64 with padding, and back (white space around it ignored).
std::string base64_encode(std::span<const std::uint8_t> bytes);
base::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace tarvo::update
