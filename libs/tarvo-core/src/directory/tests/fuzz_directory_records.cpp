// Feeds arbitrary text to the strict JSON reader and to every reader of the directory's replies
// and pushes. An address record that reads must write back to JSON that reads as the same record.
#include "tarvo/core/directory/auth_records.hpp"
#include "tarvo/core/directory/events.hpp"
#include "tarvo/core/directory/peer_addr_json.hpp"
#include "tarvo/core/directory/records.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tarvo;
  using namespace tarvo::core;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto doc = base::json::Document::parse(text); doc.ok()) {
    if (auto addr = read_peer_addr(base::json::root_value(*doc)); addr.ok()) {
      const auto written = peer_addr_to_json(*addr).dump();
      auto again = base::json::Document::parse(written);
      if (!again.ok()) std::abort();
      auto reread = read_peer_addr(base::json::root_value(*again));
      if (!reread.ok() || *reread != *addr) {
        std::fprintf(stderr, "address record changed on its way through %s\n", written.c_str());
        std::abort();
      }
    }
  }
  (void)read_me_response(text);
  (void)read_contacts_response(text);
  (void)read_relays_response(text);
  (void)read_device_auth_started(text);
  (void)read_poll(text);
  (void)read_resolved_device(text);
  (void)read_api_error(text);
  (void)parse_directory_event(text);
  return 0;
}
