/*
 * Locates a transfer's record in the destination's partial folder, and writes a record there as
 * the file's whole content.
 */
#include "transfer/recv/receive_context.hpp"

#include "tarvo/core/util/transfer_id.hpp"

namespace tarvo::core {

std::filesystem::path sidecar_path_for(const std::filesystem::path& dest, const TransferId& id) {
  return dest / kPartialDir / record_base_name(transfer_id_hex(id));
}

base::Result<void> store_sidecar(const std::filesystem::path& path, const Sidecar& sidecar) {
  std::error_code ec;
  // Makes the parent folders first, so a record can be stored before any receive has made them.
  std::filesystem::create_directories(path.parent_path(), ec);
  if (ec) return base::Error(ec.message());
  TARVO_TRY(dir, DirFd::open(path.parent_path()));
  return replace_file_in(dir, path.filename().string(), write_sidecar(sidecar));
}

}  // namespace tarvo::core
