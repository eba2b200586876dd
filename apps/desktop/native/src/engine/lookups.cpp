#include "tarvo/desktop/engine/lookups.hpp"

#include "tarvo/core/http/url.hpp"

namespace tarvo::desktop {

void notify(Engine& engine, std::string title, std::string body) {
  bool on = engine.settings.read([](const Settings& s) { return s.notifications; });
  if (on) engine.app->notify(std::move(title), std::move(body));
}

base::Result<net::PeerAddr> parse_device_id(const Engine& engine, std::string_view device_id) {
  auto id = net::EndpointId::parse(device_id);
  if (!id) return base::Error("bad device id");

  // Only the transport addresses are taken from the record: the files go to the device that was
  // chosen, whatever id the record itself names.
  net::PeerAddr addr{*id, {}};
  if (auto published = engine.account.published_addr(device_id))
    addr.addrs = std::move(published->addrs);
  engine.settings.read([&](const Settings& s) {
    for (const auto& relay : s.relays)
      if (auto url = core::normalize_url(relay)) addr.addrs.insert(net::RelayUrl{std::move(*url)});
  });
  return addr;
}

}  // namespace tarvo::desktop
