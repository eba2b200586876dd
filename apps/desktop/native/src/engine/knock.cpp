#include "tarvo/desktop/engine/knock.hpp"

namespace tarvo::desktop {

base::Task<void> send_knock(std::shared_ptr<core::DirectoryClient> client, std::string device_id,
                            std::string root_name, std::uint64_t total_bytes) {
  auto knocking = client->knock(std::move(device_id), std::move(root_name), total_bytes);
  // A lost knock changes nothing: the offer itself still reaches the device.
  (void)co_await std::move(knocking);
}

}  // namespace tarvo::desktop
