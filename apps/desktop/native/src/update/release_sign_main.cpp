// tarvo-release-sign: makes a release key pair, and signs a release package with it, writing the
// signature beside the package and the matching update.json. The secret key never enters the
// repository; whoever publishes keeps it.

#include "tarvo/desktop/update/minisign.hpp"
#include "tarvo/desktop/update/release_comment.hpp"
#include "tarvo/desktop/update/release_manifest.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace tarvo::update;

namespace {

// Printed on misuse and by --help; the sign line lists the four options sign_release requires.
constexpr const char* kUsage =
    "usage: tarvo-release-sign keygen SECRET_KEY_FILE PUBLIC_KEY_FILE\n"
    "       tarvo-release-sign sign --key SECRET_KEY_FILE --package FILE --version VERSION\n"
    "                               --out DIR [--url URL] [--notes TEXT]\n"
    "keygen writes an unencrypted secret key file (mode 0600) and the public key file, and prints\n"
    "the public key as the update settings take it (TARVO_UPDATE_PUBLIC_KEY).\n"
    "sign copies the package into DIR, writes its signature (.minisig) and DIR/update.json for\n"
    "this platform; URL defaults to the package's name, relative to /downloads/.\n";

// Prints the message to stderr with the tool's prefix and returns exit status 1, so callers can
// write `return fail(...)`.
int fail(const std::string& text) {
  std::fprintf(stderr, "tarvo-release-sign: %s\n", text.c_str());
  return 1;
}

bool read_file(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

// Creates or truncates the file and sets its mode before any bytes are written. It reports success
// only when the open and the final flush both succeed.
bool write_file(const fs::path& path, std::string_view text, mode_t mode = 0644) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  ::chmod(path.c_str(), mode);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(out.flush());
}

// Refuses to overwrite an existing secret key; on success the public key setting is printed on
// stdout.
int keygen(const fs::path& secret, const fs::path& pub) {
  if (fs::exists(secret)) return fail(fmt::format("{} exists already", secret.string()));
  auto key = generate_secret_key();
  // The empty first write creates the file and gives it mode 0600 before any key bytes go into it.
  if (!write_file(secret, "", 0600) || !write_file(secret, secret_key_file(key), 0600))
    return fail(fmt::format("cannot write {}", secret.string()));
  if (!write_file(pub, public_key_file(key.public_key())))
    return fail(fmt::format("cannot write {}", pub.string()));
  std::printf("%s\n", public_key_setting(key.public_key()).c_str());
  return 0;
}

int sign_release(std::map<std::string, std::string> opts) {
  for (const char* need : {"--key", "--package", "--version", "--out"})
    if (!opts.contains(need)) return fail(fmt::format("{} is required\n{}", need, kUsage));
  std::string key_text, package;
  if (!read_file(opts["--key"], key_text)) return fail("cannot read " + opts["--key"]);
  auto key = parse_secret_key_file(key_text);
  if (!key) return fail(key.error().message());
  if (!read_file(opts["--package"], package)) return fail("cannot read " + opts["--package"]);
  // Comparing against "0" only checks that the version parses; the ordering itself is discarded.
  if (auto v = compare_versions(opts["--version"], "0"); !v) return fail(v.error().message());

  const fs::path out(opts["--out"]);
  std::error_code ec;
  // A failure here is not reported directly; it shows up as the write error below.
  fs::create_directories(out, ec);
  const auto name = fs::path(opts["--package"]).filename().string();
  const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(package.data()),
                                            package.size());
  // The trusted comment records the current time, the package's file name, the version and the
  // byte count, all covered by the signature.
  const auto signature = sign(*key, bytes, write_release_comment(std::time(nullptr), name, opts["--version"],
                                                                 bytes.size()));
  // The copied package is made executable (0755), while the signature file gets the 0644 default.
  if (!write_file(out / name, package, 0755) || !write_file(out / (name + ".minisig"), signature))
    return fail("cannot write into " + out.string());

  ReleaseManifest manifest;
  manifest.version = opts["--version"];
  manifest.notes = opts.contains("--notes") ? opts["--notes"] : "";
  // The manifest names only this build's platform and replaces any earlier update.json in DIR. Its
  // signature field is the whole .minisig text in base64.
  manifest.platforms[std::string(current_platform_key())] = {
      opts.contains("--url") ? opts["--url"] : name,
      base64_encode({reinterpret_cast<const std::uint8_t*>(signature.data()), signature.size()})};
  if (!write_file(out / "update.json", write_release_manifest(manifest)))
    return fail("cannot write update.json");
  std::printf("%s\n", (out / "update.json").c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // No arguments prints usage to stderr with status 2, while an explicit help request prints it to
  // stdout with status 0.
  if (args.empty() || args[0] == "--help" || args[0] == "-h") {
    std::fputs(kUsage, args.empty() ? stderr : stdout);
    return args.empty() ? 2 : 0;
  }
  // keygen needs exactly two paths; any other count falls through to the usage error.
  if (args[0] == "keygen" && args.size() == 3) return keygen(args[1], args[2]);
  if (args[0] == "sign") {
    std::map<std::string, std::string> opts;
    // Arguments after `sign` are read as option/value pairs, a repeated option keeps its last
    // value, and sign_release ignores unknown options. With `sign --key k --out` the size is 4, so
    // only (--key, k) is paired and the even count is reported as a missing value.
    for (std::size_t i = 1; i + 1 < args.size(); i += 2) opts[args[i]] = args[i + 1];
    if (args.size() % 2 == 0) return fail(std::string("an option lacks its value\n") + kUsage);
    return sign_release(std::move(opts));
  }
  std::fputs(kUsage, stderr);
  return 2;
}
