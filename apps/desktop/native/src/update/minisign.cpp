/*
 * Reads, writes and checks minisign keys and signatures with libsodium: Ed25519 keys, prehashed
 * signatures over a BLAKE2b-512 digest, and a global signature that binds the trusted comment.
 * Public keys are read from a bare base64 line, a key file, or a key file that is itself
 * base64-encoded, the form public_key_setting writes. sign writes the four lines that
 * read_signature takes apart; it checks the key id and the trusted comment before verify_signature
 * checks the package digest. Secret key files are written and read only unencrypted, with their
 * checksum checked.
 */
#include "tarvo/desktop/update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace tarvo::update {

using base::Error;
using base::Result;

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

void ensure_sodium() {
  // A function-local static runs sodium_init once, even when first reached from several threads.
  static const int ready = sodium_init();
  (void)ready;
}

std::string_view trim(std::string_view s) {
  const auto* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  // A string of only whitespace gives an empty view.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  // Splits on '\n' and drops a trailing '\r'; a final newline adds no empty line, but empty lines
  // in between are kept.
  while (!text.empty()) {
    auto nl = text.find('\n');
    auto line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// Key ids are shown as the minisign tool shows them: the eight bytes read as a little-endian
// number, in upper-case hexadecimal.
std::string key_id_text(const KeyId& id) {
  std::string out;
  // Bytes are walked from last to first, so the little-endian number is printed most significant
  // byte first.
  for (auto it = id.rbegin(); it != id.rend(); ++it) out += fmt::format("{:02X}", *it);
  return out;
}

Result<MinisignPublicKey> public_key_from_line(std::string_view line) {
  TARVO_TRY(raw, base64_decode(line));
  // 42 bytes are "Ed" (2), the key id (8) and the Ed25519 public key (32).
  if (raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd') return Error("not a minisign public key");
  MinisignPublicKey key;
  std::copy_n(raw.begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 10, 32, key.key.begin());
  return key;
}

Result<MinisignPublicKey> public_key_from_file(std::string_view text) {
  for (auto line : lines_of(text)) {
    line = trim(line);
    // Blank lines and the untrusted comment are skipped; the first other line is taken as the key,
    // and if it is bad, no later line is tried.
    if (line.empty() || line.starts_with(kUntrusted)) continue;
    return public_key_from_line(line);
  }
  return Error("not a minisign public key");
}

std::array<std::uint8_t, 64> blake2b_512(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 64> out{};
  // Unkeyed, with a 64-byte output, this is BLAKE2b-512.
  crypto_generichash(out.data(), out.size(), data.data(), data.size(), nullptr, 0);
  return out;
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  ensure_sodium();
  // The encoded length counts a terminating NUL, so the string is cut back at its first NUL after
  // encoding.
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(std::strlen(out.c_str()));
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  ensure_sodium();
  text = trim(text);
  // Every 4 base64 characters decode to at most 3 bytes; the extra 3 leave room for a partial last
  // group.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // No characters are ignored, and end must reach the end of the text, so inner whitespace or
  // trailing junk fails.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return Error("invalid base64");
  out.resize(len);
  return out;
}

MinisignPublicKey MinisignSecretKey::public_key() const {
  MinisignPublicKey pk;
  pk.key_id = key_id;
  // A libsodium Ed25519 secret key keeps the public key in its last 32 bytes.
  std::copy_n(key.begin() + 32, 32, pk.key.begin());
  return pk;
}

Result<MinisignPublicKey> parse_public_key(std::string_view text) {
  text = trim(text);
  // Three forms are told apart: text opening with the untrusted comment is a key file; base64 that
  // decodes to 42 bytes is a key line; any other decoded bytes are read as key file text.
  if (text.starts_with(kUntrusted)) return public_key_from_file(text);
  TARVO_TRY(raw, base64_decode(text));
  if (raw.size() == 42) return public_key_from_line(text);
  // The whole key file, base64-encoded.
  return public_key_from_file(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

std::string public_key_file(const MinisignPublicKey& key) {
  std::vector<std::uint8_t> raw{'E', 'd'};
  raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
  raw.insert(raw.end(), key.key.begin(), key.key.end());
  // The untrusted comment names the key id, and the next line is the base64 of "Ed", the key id
  // and the key.
  return fmt::format("{}minisign public key: {}\n{}\n", kUntrusted, key_id_text(key.key_id),
                     base64_encode(raw));
}

std::string public_key_setting(const MinisignPublicKey& key) {
  auto file = public_key_file(key);
  // The whole file in base64 is a single line for a setting, read back by the third case of
  // parse_public_key.
  return base64_encode({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()});
}

namespace {

struct SignatureFile {
  std::vector<std::uint8_t> sig;  // "ED", key id, the signature of the package's digest
  std::string comment;
};

// The signature file read, its key id checked and its trusted comment verified with `key`.
Result<SignatureFile> read_signature(const MinisignPublicKey& key, std::string_view signature) {
  ensure_sodium();
  auto lines = lines_of(trim(signature));
  // Four lines are expected: untrusted comment, signature, trusted comment and global signature;
  // any later lines are ignored.
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return Error("the signature is not a minisign signature");
  TARVO_TRY(sig, base64_decode(lines[1]));
  // 74 bytes are "ED" (2), the key id (8) and the Ed25519 signature (64).
  if (sig.size() != 74) return Error("the signature is not a minisign signature");
  // "ED" marks a signature made over the BLAKE2b digest; any other two bytes, "Ed" included, are
  // refused.
  if (sig[0] != 'E' || sig[1] != 'D')
    return Error("the signature uses an unsupported algorithm (only prehashed signatures are accepted)");
  if (!std::equal(key.key_id.begin(), key.key_id.end(), sig.begin() + 2))
    return Error::msg("the signature was made with key {}, not with the configured key {}",
                      key_id_text(KeyId{sig[2], sig[3], sig[4], sig[5], sig[6], sig[7], sig[8], sig[9]}),
                      key_id_text(key.key_id));

  // The trusted comment is signed together with the signature.
  const auto comment = lines[2].substr(kTrusted.size());
  TARVO_TRY(global, base64_decode(lines[3]));
  if (global.size() != 64) return Error("the signature's trusted comment is not signed");
  // The global signature covers the 64-byte signature from offset 10, followed by the comment
  // text, in the same order that sign builds it.
  std::vector<std::uint8_t> signed_part(sig.begin() + 10, sig.end());
  signed_part.insert(signed_part.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global.data(), signed_part.data(), signed_part.size(), key.key.data()) != 0)
    return Error("the signature's trusted comment does not match");
  return SignatureFile{std::move(sig), std::string(comment)};
}

}  // namespace

Result<std::string> verified_trusted_comment(const MinisignPublicKey& key, std::string_view signature) {
  TARVO_TRY(file, read_signature(key, signature));
  return std::move(file.comment);
}

Result<std::string> verify_signature(const MinisignPublicKey& key, std::span<const std::uint8_t> data,
                                     std::string_view signature) {
  TARVO_TRY(file, read_signature(key, signature));
  const auto digest = blake2b_512(data);
  // The signature is checked against the 64-byte digest of the data, not the data itself.
  if (crypto_sign_verify_detached(file.sig.data() + 10, digest.data(), digest.size(), key.key.data()) != 0)
    return Error("the signature does not match the downloaded package");
  return std::move(file.comment);
}

MinisignSecretKey generate_secret_key() {
  ensure_sodium();
  MinisignSecretKey sk;
  std::array<std::uint8_t, 32> pk{};
  crypto_sign_keypair(pk.data(), sk.key.data());
  // The key id is 8 random bytes; the public key from the key pair is dropped here because
  // public_key() takes it from the secret key.
  randombytes_buf(sk.key_id.data(), sk.key_id.size());
  return sk;
}

std::string sign(const MinisignSecretKey& key, std::span<const std::uint8_t> data,
                 std::string_view trusted_comment) {
  ensure_sodium();
  const auto digest = blake2b_512(data);
  std::vector<std::uint8_t> sig{'E', 'D'};
  sig.insert(sig.end(), key.key_id.begin(), key.key_id.end());
  std::array<std::uint8_t, 64> s{};
  // The digest is signed, not the data, to match the "ED" prefix.
  crypto_sign_detached(s.data(), nullptr, digest.data(), digest.size(), key.key.data());
  sig.insert(sig.end(), s.begin(), s.end());

  // The global signature covers the signature and then the trusted comment, as read_signature
  // checks it.
  std::vector<std::uint8_t> signed_part(s.begin(), s.end());
  signed_part.insert(signed_part.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<std::uint8_t, 64> global{};
  crypto_sign_detached(global.data(), nullptr, signed_part.data(), signed_part.size(), key.key.data());
  return fmt::format("{}signature from tarvo secret key\n{}\n{}{}\n{}\n", kUntrusted, base64_encode(sig),
                     kTrusted, trusted_comment, base64_encode(global));
}

// Layout: "Ed", kdf "\0\0", checksum "B2", salt (32), opslimit (8), memlimit (8), then the key
// id (8), the secret key (64) and the BLAKE2b-256 checksum (32) over "Ed", key id and key.
std::string secret_key_file(const MinisignSecretKey& key) {
  // A kdf of two zero bytes marks the key unencrypted; "B2" names the checksum.
  std::vector<std::uint8_t> raw{'E', 'd', 0, 0, 'B', '2'};
  // Salt (32), opslimit (8) and memlimit (8) stay zero, since no key derivation is used.
  raw.resize(raw.size() + 48, 0);
  raw.insert(raw.end(), key.key_id.begin(), key.key_id.end());
  raw.insert(raw.end(), key.key.begin(), key.key.end());
  std::vector<std::uint8_t> summed{'E', 'd'};
  summed.insert(summed.end(), key.key_id.begin(), key.key_id.end());
  summed.insert(summed.end(), key.key.begin(), key.key.end());
  std::array<std::uint8_t, 32> sum{};
  // A 32-byte unkeyed hash is BLAKE2b-256, taken over "Ed", the key id and the secret key.
  crypto_generichash(sum.data(), sum.size(), summed.data(), summed.size(), nullptr, 0);
  raw.insert(raw.end(), sum.begin(), sum.end());
  return fmt::format("{}minisign secret key\n{}\n", kUntrusted, base64_encode(raw));
}

Result<MinisignSecretKey> parse_secret_key_file(std::string_view text) {
  std::string_view line;
  for (auto l : lines_of(text)) {
    l = trim(l);
    // The first non-blank line that is not the untrusted comment holds the key.
    if (!l.empty() && !l.starts_with(kUntrusted)) {
      line = l;
      break;
    }
  }
  TARVO_TRY(raw, base64_decode(line));
  // 158 bytes are the header (6), the salt and limits (48), the key id (8), the key (64) and the
  // checksum (32).
  if (raw.size() != 158 || raw[0] != 'E' || raw[1] != 'd' || raw[4] != 'B' || raw[5] != '2')
    return Error("not a minisign secret key");
  // Bytes 2 and 3 are the kdf field; a non-zero value means the key is encrypted.
  if (raw[2] != 0 || raw[3] != 0)
    return Error("the secret key is encrypted; write an unencrypted key (minisign -G -W) for signing");
  MinisignSecretKey key;
  // Offsets follow the layout: 54 = 6 + 48 for the key id, 62 = 54 + 8 for the key, and 126 = 62 +
  // 64 for the checksum.
  std::copy_n(raw.begin() + 54, 8, key.key_id.begin());
  std::copy_n(raw.begin() + 62, 64, key.key.begin());
  std::vector<std::uint8_t> summed{'E', 'd'};
  summed.insert(summed.end(), raw.begin() + 54, raw.begin() + 126);
  std::array<std::uint8_t, 32> sum{};
  crypto_generichash(sum.data(), sum.size(), summed.data(), summed.size(), nullptr, 0);
  // The checksum is worked out again over "Ed" and bytes 54 to 125, the key id and the key, and
  // must equal the stored 32 bytes.
  if (!std::equal(sum.begin(), sum.end(), raw.begin() + 126)) return Error("the secret key's checksum is wrong");
  return key;
}

}  // namespace tarvo::update
