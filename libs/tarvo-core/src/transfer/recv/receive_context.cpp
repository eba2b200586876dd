#include "transfer/recv/receive_context.hpp"

#include "util/file.hpp"
#include "util/transfer_id.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace tarvo::core {

std::filesystem::path sidecar_path_for(const std::filesystem::path& dest, const TransferId& id) {
  return dest / kPartialDir / (transfer_id_hex(id) + ".json");
}

base::Result<void> store_sidecar(const std::filesystem::path& path, const Sidecar& sidecar) {
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::Error(ec.message());
  auto text = write_sidecar(sidecar);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return system_error(errno);
  std::string_view rest = text;
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return system_error(err);
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::close(fd) != 0) return system_error(errno);
  return base::Ok{};
}

}  // namespace tarvo::core
