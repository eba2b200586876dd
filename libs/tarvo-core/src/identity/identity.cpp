/*
 * Loads the node's secret key from "identity.key" in a directory, or creates it if it is missing.
 * The file holds the key as hex, and white space around it is allowed, Unicode white space
 * included. Reading requires valid UTF-8, then trims and decodes the hex. Creating writes a
 * private temporary file and hard-links it into place, so two starts racing to create the key end
 * up using the same one. `load_or_create_identity` stats the file, loads or creates it, and if
 * creation loses the race it loops once more to read the winner's file.
 */
#include "tarvo/core/identity/identity.hpp"

#include "tarvo/base/hex.hpp"
#include "tarvo/core/protocol/wire.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tarvo::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kKeyFile = "identity.key";

base::Error io_error(int err) { return base::Error(std::generic_category().message(err)); }
base::Error io_error(const std::error_code& ec) { return base::Error(ec.message()); }

bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// Decodes the code point that starts at s[i] of valid UTF-8, with its length.
std::pair<std::uint32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  // The length comes from the lead byte alone, which assumes valid UTF-8. Example: C3 gives 2 and
  // E3 gives 3.
  std::size_t n = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  // Keeps the lead byte's payload bits, then takes 6 bits from each continuation byte. For C3 A9:
  // 0x03, then (0x03<<6)|0x29 = 0xE9.
  std::uint32_t cp = n == 1 ? c : c & (0xff >> (n + 1));
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {cp, n};
}

// Trims Unicode white space from both ends of valid UTF-8 text.
std::string_view trim_white_space(std::string_view s) {
  while (!s.empty()) {
    auto [cp, n] = code_point_at(s, 0);
    if (!is_white_space(cp)) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t start = s.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xc0) == 0x80) --start;
    auto [cp, n] = code_point_at(s, start);
    if (!is_white_space(cp)) break;
    s.remove_suffix(n);
  }
  return s;
}

base::Result<std::string> read_text_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return io_error(errno);
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return io_error(errno);
  std::string text = std::move(ss).str();
  if (!wire::is_valid_utf8(text)) return base::Error("stream did not contain valid UTF-8");
  return text;
}

// Writes the key to a private temporary sibling, flushes it, then links it into place; linking
// (unlike renaming) never replaces a key file that appeared meanwhile.
base::Result<bool> write_new_key(const fs::path& path, const net::SecretKey& key) {
  auto text = base::hex_encode(key.bytes());
  auto tmp = path;
  // The temporary name adds the process id, so different processes never write to the same
  // temporary file.
  tmp += fmt::format(".tmp-{}", ::getpid());
  // Mode 0600 applies only when the file is created. The `fchmod` below also narrows a file of
  // that name left over from before.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return io_error(errno);
  auto fail = [&](int err) -> base::Result<bool> {
    ::close(fd);
    ::unlink(tmp.c_str());
    return io_error(err);
  };
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  // A short write sets no errno, so EIO stands in when errno is 0.
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    return fail(errno ? errno : EIO);
  // Flushes the key to disk before it becomes visible under the real name.
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return io_error(err);
  }
  // `errno` is saved before `unlink`, which could overwrite it.
  int linked = ::link(tmp.c_str(), path.c_str());
  int err = errno;
  ::unlink(tmp.c_str());
  // The temporary name is removed whatever happened, so on success only the linked name remains.
  if (linked != 0) {
    if (err == EEXIST) return false;  // another start wrote one first: use that
    return io_error(err);
  }
  // Syncs the directory so that the new link itself survives a crash. Any failure here is ignored,
  // because the key is already in place.
  if (int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return true;
}

base::Result<net::SecretKey> load_key(const fs::path& path) {
  TARVO_TRY(text, read_text_file(path));
  return parse_identity_text(text);
}

}  // namespace

base::Result<net::SecretKey> parse_identity_text(std::string_view text) {
  auto trimmed = trim_white_space(text);
  // The text must be exactly 64 characters after trimming, two hex digits per byte, with the high
  // digit first.
  if (trimmed.size() != 64) return base::Error("identity.key is malformed");
  net::SecretKey::Bytes seed;
  for (std::size_t i = 0; i < seed.size(); ++i) {
    int hi = base::hex_digit_value(trimmed[2 * i]);
    int lo = base::hex_digit_value(trimmed[2 * i + 1]);
    if (hi < 0 || lo < 0) return base::Error("invalid digit found in string");
    // Example: "3f" gives 3<<4 | 15 = 0x3f.
    seed[i] = static_cast<std::uint8_t>(hi << 4 | lo);
  }
  return net::SecretKey(seed);
}

base::Result<Identity> load_or_create_identity(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return io_error(ec).context(fmt::format("creating {}", directory.string()));
  auto path = directory / kKeyFile;

  // Two rounds: the first may lose the race to create the file and return false, and the second
  // then reads the winner's file.
  for (int attempt = 0; attempt < 2; ++attempt) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      TARVO_TRY(key, load_key(path));
      return Identity{std::move(key), path};
    }
    // Only a file that is not there is made anew; any other failure keeps the file as it is.
    if (errno != ENOENT) return io_error(errno);
    // A new key is made only when the stat failed with ENOENT.
    auto key = net::SecretKey::generate();
    TARVO_TRY(written, write_new_key(path, key));
    // A `false` result means another start linked its key first, so the loop goes back to read
    // that key instead of this one.
    if (written) return Identity{std::move(key), path};
  }
  return base::Error("identity.key keeps changing");
}

}  // namespace tarvo::core
