#include "tarvo/desktop/engine/start_node.hpp"

#include "engine/offer_handler.hpp"
#include "engine/startup_refresh.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/core/http/url.hpp"
#include "tarvo/desktop/engine/settings.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"
#include "tarvo/desktop/engine/tray_status.hpp"

namespace tarvo::desktop {

using base::Result;
using base::Task;

core::RelayChoice choose_relays(const std::vector<std::string>& relays, bool allow_public_relays) {
  if (relays.empty())
    return allow_public_relays ? core::RelayChoice{core::RelayChoice::Default{}}
                               : core::RelayChoice{core::RelayChoice::Disabled{}};
  core::RelayChoice::Custom custom;
  for (const auto& text : relays)
    if (auto url = core::normalize_url(text)) custom.urls.push_back(std::move(*url));
  return {std::move(custom)};
}

Task<Result<void>> start_node(std::shared_ptr<Engine> engine) {
  auto relays = engine->settings.read([](const Settings& s) { return s.relays; });

  // The directory's list, when it gives a non-empty one, replaces the saved list; any failure
  // leaves the saved list in use.
  auto asked = co_await engine->client->relays();
  if (asked.ok() && !asked->empty()) {
    relays = std::move(*asked);
    engine->settings.change([&](Settings& s) { s.relays = relays; });
    co_await engine->settings.save_off_runtime();
  }

  bool allow_public = engine->settings.read([](const Settings& s) { return s.allow_public_relays; });
  // Everything else is the node's own default, the values its transfers were measured best with
  // (files in flight, windows, time-outs), so that the program moves files as fast as the node.
  core::NodeOptions options;
  options.relay_choice = choose_relays(relays, allow_public);
  options.secret_key = engine->identity.secret;
  options.trusted_peers = engine->account.trusted();
  options.receive_folders = {engine->settings.read(
      [&](const Settings& s) { return effective_download_dir(s, engine->downloads_dir); })};

  auto handler = std::make_shared<EngineOfferHandler>(engine);
  auto started = co_await core::Node::start(std::move(options), std::move(handler), engine->events_tx);
  TARVO_CO_TRY(node, std::move(started));
  auto shared = std::make_shared<core::Node>(std::move(node));
  if (!engine->set_node(shared)) {
    // The first node stays; this one closes its endpoint and ends its tasks.
    co_await shared->shutdown();
    co_return base::Error("node already started");
  }

  emit_state(*engine);
  co_await base::spawn_blocking([&] { show_hide_notice(*engine); });
  if (engine->settings.signed_in()) engine->tasks.spawn(startup_refresh(engine));
  co_return base::Ok{};
}

}  // namespace tarvo::desktop
