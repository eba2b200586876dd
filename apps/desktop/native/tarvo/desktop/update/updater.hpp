#pragma once
// The update facility: reads the release manifest under the update base, tells whether it offers
// a newer version than the running one, downloads the package into memory and verifies its
// signature, and installs it: the package is the program's executable, written beside the running
// one and renamed over it. Restarting is the shell's.

#include "tarvo/base/async/task.hpp"
#include "tarvo/base/error.hpp"
#include "tarvo/desktop/update/minisign.hpp"

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tarvo::update {

inline constexpr std::string_view kManifestPath = "/downloads/update.json";
// Why a build without an update key never checks; the settings page shows it as it stands.
inline constexpr std::string_view kNoUpdateChecks = "This build does not check for updates";

struct UpdaterConfig {
  std::string base_url;    // the manifest is at base_url + kManifestPath
  std::string public_key;  // see parse_public_key
  std::string current_version;
  std::filesystem::path executable;  // what install replaces
  std::chrono::seconds check_timeout{30};
  std::chrono::seconds download_timeout{600};
  // A reply stalls when fewer than stall_bytes of it come in stall_window: at that pace the whole
  // download time-out brings 640 KiB, a small part of any package, while a slow honest link (a
  // few KiB a second) keeps well ahead of it.
  std::chrono::milliseconds stall_window{60'000};
  std::size_t stall_bytes = 64 * 1024;
  std::size_t max_package_bytes = std::size_t{1} << 30;
};

// The update base and public key this build was made with.
std::string_view built_in_update_base();
std::string_view built_in_update_key();
// The running program's executable (/proc/self/exe resolved) as it was when first asked: an
// install renames the new program over it, and the link then names the old file as "(deleted)".
// Each program asks at its start.
std::filesystem::path running_executable();

// A release newer than the running one, whose signature names this version.
struct UpdateRecord {
  std::string version;
  std::string notes;
  std::string url;        // absolute
  std::string signature;  // the signature file's text
  std::optional<std::uint64_t> size;  // the package's length, as its signature gives it
};

class Updater {
 public:
  // Fails when the base is not an http(s) URL, with kNoUpdateChecks without a key, or when the key
  // does not read as a minisign key.
  static base::Result<Updater> create(UpdaterConfig config);

  // The release the manifest offers when its version is newer than the running one, else none.
  // Fails when the release's signature is not the configured key's or names another version.
  base::Task<base::Result<std::optional<UpdateRecord>>> check();
  // The package bytes, once their signature has been verified with the configured key; never more
  // than the signed size (else `max_package_bytes`) is held.
  base::Task<base::Result<std::vector<std::uint8_t>>> download(const UpdateRecord& record);
  // Writes the package beside the executable, flushes it and renames it over the executable.
  base::Result<void> install(const UpdateRecord& record, std::span<const std::uint8_t> package) const;

  const UpdaterConfig& config() const { return config_; }

 private:
  Updater(UpdaterConfig config, MinisignPublicKey key, std::shared_ptr<boost::asio::ssl::context> tls)
      : config_(std::move(config)), key_(key), tls_(std::move(tls)) {}
  UpdaterConfig config_;
  MinisignPublicKey key_;
  std::shared_ptr<boost::asio::ssl::context> tls_;
};

// Replaces `target` with `bytes` by a flushed temporary sibling and a rename; the new file keeps
// the old one's permission bits (0755 when there was none).
base::Result<void> replace_file(const std::filesystem::path& target, std::span<const std::uint8_t> bytes);

}  // namespace tarvo::update
