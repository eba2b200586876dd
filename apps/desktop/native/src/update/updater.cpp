/*
 * Checks a release feed for a newer version, downloads that version's package within size and time
 * limits, verifies the package's signature, and writes it over the program's executable.
 * `Updater::create` checks the base URL and the public key and builds the TLS context that every
 * request uses. `check` returns an `UpdateRecord` only when the signed comment confirms the
 * manifest's newer version. `download` reads the package no further than its signed size and
 * verifies it on a blocking thread. `install` then writes the bytes that `download` returned.
 */
#include "tarvo/desktop/update/updater.hpp"

#include "tarvo/base/async/runtime.hpp"
#include "tarvo/core/http/http_request.hpp"
#include "tarvo/core/http/url.hpp"
#include "tarvo/desktop/update/release_comment.hpp"
#include "tarvo/desktop/update/release_manifest.hpp"

namespace tarvo::update {

namespace fs = std::filesystem;
using base::Error;
using base::Result;
using base::Task;

namespace {

// The manifest reply is capped at 1 << 20 = 1,048,576 bytes.
constexpr std::size_t kManifestLimit = 1 << 20;

std::string trimmed_base(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

// A package URL as the manifest gives it: absolute, or a name relative to the manifest's folder.
std::string package_url(const std::string& base, const std::string& url) {
  if (url.find("://") != std::string::npos) return url;
  return base + "/downloads/" + url;
}

// Each request carries only its URL, plus the deadline, the body limit and a stall rule of at
// least `stall_bytes` per `stall_window` from the config.
Task<Result<core::HttpReply>> get(boost::asio::ssl::context& tls, const std::string& url,
                                  base::Clock::time_point deadline, core::BodyLimit limit,
                                  const UpdaterConfig& config) {
  TARVO_CO_TRY(parsed, core::parse_url(url));
  core::HttpCall call;
  call.url = std::move(parsed);
  co_return co_await core::http_request(tls, std::move(call), deadline, limit,
                                        core::MinProgress{config.stall_bytes, config.stall_window});
}

}  // namespace

std::string_view built_in_update_base() { return TARVO_UPDATE_BASE; }
std::string_view built_in_update_key() { return TARVO_UPDATE_PUBLIC_KEY; }

fs::path running_executable() {
  // Resolved once, on the first call, and cached for the life of the process; a failed read gives
  // an empty path.
  static const fs::path at_start = [] {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : exe;
  }();
  return at_start;
}

Result<Updater> Updater::create(UpdaterConfig config) {
  // Trimmed before parsing, so the stored base never ends in a slash.
  config.base_url = trimmed_base(std::move(config.base_url));
  auto url = core::parse_url(config.base_url);
  // Only http or https with a non-empty host is accepted.
  if (!url || (url->scheme != "https" && url->scheme != "http") || url->host.empty())
    return Error::msg("the update base `{}` is not an http(s) URL", config.base_url);
  // An empty key fails with `kNoUpdateChecks` rather than building an updater that cannot verify
  // anything.
  if (config.public_key.empty()) return Error(std::string(kNoUpdateChecks));
  auto key = parse_public_key(config.public_key);
  if (!key) return std::move(key).error().context("the update public key is invalid");
  TARVO_TRY(tls, core::make_tls_client_context());
  return Updater(std::move(config), *key, std::make_shared<boost::asio::ssl::context>(std::move(tls)));
}

Task<Result<std::optional<UpdateRecord>>> Updater::check() {
  const auto url = config_.base_url + std::string(kManifestPath);
  const auto deadline = base::Clock::now() + config_.check_timeout;
  auto got = co_await get(*tls_, url, deadline, {kManifestLimit}, config_);
  if (!got) co_return std::move(got).error().context(fmt::format("Could not fetch the release manifest {}", url));
  // A reply that arrived but has a non-success status is still a failure.
  if (!got->ok())
    co_return Error::msg("Release manifest request failed with status: `{}`", got->status);
  TARVO_CO_TRY(manifest, parse_release_manifest(got->text()));
  TARVO_CO_TRY(order, compare_versions(manifest.version, config_.current_version));
  // A feed version equal to or older than the running one is not an error; it gives an empty
  // optional.
  if (order <= 0) co_return std::optional<UpdateRecord>{};
  auto platform = manifest.platforms.find(std::string(current_platform_key()));
  if (platform == manifest.platforms.end())
    co_return Error::msg("the release {} has no package for {}", manifest.version, current_platform_key());
  auto signature = base64_decode(platform->second.signature);
  if (!signature) co_return Error::msg("the release {} has an unreadable signature", manifest.version);
  // The decoded signature is kept as text, both for checking the trusted comment and for the later
  // package check.
  std::string signature_text(signature->begin(), signature->end());

  // The feed itself is not signed: only what the signature vouches for decides. An older package
  // offered under a newer version would otherwise be installed over this one.
  auto comment = verified_trusted_comment(key_, signature_text);
  if (!comment)
    co_return std::move(comment).error().context(
        fmt::format("The signature of the release {} is refused", manifest.version));
  auto signed_release = read_release_comment(*comment);
  if (!signed_release.version)
    co_return Error::msg("The release {} is refused: its signature names no version", manifest.version);
  // The signed version must match the manifest's version exactly.
  if (*signed_release.version != manifest.version)
    co_return Error::msg("The release {} is refused: its package is signed as version {}", manifest.version,
                         *signed_release.version);
  // `signed_release.size` may be absent; `download` then falls back to `max_package_bytes`.
  co_return std::optional<UpdateRecord>(UpdateRecord{manifest.version, manifest.notes,
                                                     package_url(config_.base_url, platform->second.url),
                                                     std::move(signature_text), signed_release.size});
}

Task<Result<std::vector<std::uint8_t>>> Updater::download(const UpdateRecord& record) {
  // A package whose size is signed is read no further than that, with a length or without one.
  if (record.size && *record.size > config_.max_package_bytes)
    co_return Error::msg("The package of {} is too large: {} bytes, more than the {} an update may have",
                         record.version, *record.size, config_.max_package_bytes);
  // For example, a signed size of 5,000,000 gives a limit of 5,000,000 with the exact-length flag
  // set. No signed size gives `max_package_bytes` with the flag unset.
  const auto limit = record.size ? static_cast<std::size_t>(*record.size) : config_.max_package_bytes;
  const auto deadline = base::Clock::now() + config_.download_timeout;
  auto got = co_await get(*tls_, record.url, deadline, {limit, record.size.has_value()}, config_);
  if (!got) co_return std::move(got).error().context(fmt::format("Could not download {}", record.url));
  if (!got->ok())
    co_return Error::msg("Download request failed with status: `{}`", got->status);
  // A whole reply that is shorter than the signed package is no forgery, only a short download.
  if (record.size && got->body.size() < *record.size)
    co_return Error::msg(
        "The download of {} was cut short: {} of its {} bytes came. It will be tried again at the "
        "next check.",
        record.version, got->body.size(), *record.size);
  // Hashing a package of up to a gibibyte is blocking work.
  auto verified = co_await base::spawn_blocking(
      [&] { return verify_signature(key_, got->body, record.signature); });
  // The signature is checked over the whole body; only a verified body is returned.
  if (!verified) co_return std::move(verified).error().context(
      fmt::format("The package of {} failed its signature check", record.version));
  co_return std::move(got->body);
}

Result<void> Updater::install(const UpdateRecord& record, std::span<const std::uint8_t> package) const {
  // An empty executable path is refused before anything is written.
  if (config_.executable.empty()) return Error("the program's executable is not known");
  return base::context(replace_file(config_.executable, package), "installing {}", record.version);
}

}  // namespace tarvo::update
