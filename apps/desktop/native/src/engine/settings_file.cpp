// settings.json on disk: reading it without ever losing it, writing it whole and privately.

#include "tarvo/desktop/engine/settings.hpp"

#include "engine/engine_log.hpp"
#include "tarvo/core/protocol/wire.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tarvo::desktop {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

namespace {

Error os_error(int err) { return Error(std::generic_category().message(err)); }

// The file's text; nullopt when it does not exist.
Result<std::optional<std::string>> read_file_text(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return os_error(errno);
  }
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return os_error(err);
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!core::wire::is_valid_utf8(text)) return Error("stream did not contain valid UTF-8");
  return std::optional<std::string>(std::move(text));
}

Result<void> write_private_file(const fs::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return os_error(errno);
  auto fail = [&](int err) -> Result<void> {
    ::close(fd);
    return os_error(err);
  };
  // An older temporary file may have been made with wider rights.
  if (::fchmod(fd, 0600) != 0) return fail(errno);
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(n < 0 ? errno : EIO);
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) return os_error(errno);
  return base::Ok{};
}

// The first of "settings.json.bad", "settings.json.bad.1", ... that names nothing yet.
std::optional<fs::path> free_bad_name(const fs::path& path) {
  constexpr int kMaxKept = 1000;
  for (int n = 0; n < kMaxKept; ++n) {
    fs::path bad = path;
    bad += n == 0 ? std::string(".bad") : fmt::format(".bad.{}", n);
    std::error_code ec;
    if (fs::symlink_status(bad, ec).type() == fs::file_type::not_found) return bad;
  }
  return std::nullopt;
}

// A folder written by hand as a relative path would put received files wherever the program was
// started from: it counts as unset, as the commands refuse it.
void drop_relative_folders(Settings& s, const fs::path& path) {
  if (s.download_dir && !is_receive_folder(*s.download_dir)) {
    engine_log()->warn("settings: {}: download_dir \"{}\" is not an absolute path; the default receive folder is used",
                path.string(), *s.download_dir);
    s.download_dir.reset();
  }
  std::erase_if(s.contact_folders, [&](const auto& entry) {
    if (is_receive_folder(entry.second)) return false;
    engine_log()->warn("settings: {}: the folder \"{}\" of {} is not an absolute path; the default receive folder is used",
                path.string(), entry.second, entry.first);
    return true;
  });
}

// "settings.json" is written as "settings.json.tmp" first.
fs::path temp_sibling(const fs::path& path) {
  auto tmp = path;
  tmp.replace_extension("json.tmp");
  return tmp;
}

}  // namespace

Settings Settings::load(const fs::path& path) {
  auto text = read_file_text(path);
  if (text.ok() && !*text) return defaults();
  auto parsed = text.ok() ? parse_settings(**text) : Result<Settings>(text.error());
  if (parsed.ok()) {
    drop_relative_folders(*parsed, path);
    return std::move(*parsed);
  }

  // Keep the user's file for them to mend: the next save would replace it. An older kept copy
  // stays too.
  auto bad = free_bad_name(path);
  std::error_code ec;
  if (bad)
    fs::rename(path, *bad, ec);
  else
    ec = std::make_error_code(std::errc::file_exists);
  if (ec)
    engine_log()->warn("settings: {:#}; moving it aside failed: {}; starting from the defaults",
                parsed.error().context(fmt::format("reading {}", path.string())), ec.message());
  else
    engine_log()->warn("settings: {:#}; kept as {}; starting from the defaults",
                parsed.error().context(fmt::format("reading {}", path.string())), bad->string());
  return defaults();
}

Result<void> Settings::save(const fs::path& path) const {
  std::error_code ec;
  const auto folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  fs::create_directories(folder, ec);
  if (ec) return Error(ec.message());
  const auto tmp = temp_sibling(path);
  auto written = write_private_file(tmp, settings_to_text(*this));
  if (!written) return std::move(written).error().context("writing settings");
  fs::rename(tmp, path, ec);
  if (ec) return Error(ec.message());
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return base::Ok{};
}

void Settings::remove_unfinished_save(const fs::path& path) {
  std::error_code ec;
  if (fs::remove(temp_sibling(path), ec))
    engine_log()->info("settings: removed {} that an earlier run left unfinished",
                       temp_sibling(path).string());
}

}  // namespace tarvo::desktop
