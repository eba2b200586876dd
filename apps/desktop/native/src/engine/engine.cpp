/*
 * Builds the engine in a fixed order and owns its long-lived parts. create makes the data folder
 * and locks it before anything in it is read. It then clears an unfinished settings save, loads
 * the settings and identity, builds the directory client from the saved base and token, and makes
 * the event channel. The engine keeps the channel's sender and the caller gets the receiver. The
 * node is set later and may be absent, and shutdown stops it before the engine's own tasks.
 */
#include "tarvo/desktop/engine/engine.hpp"

#include "tarvo/desktop/engine/platform_dirs.hpp"

#include <system_error>

namespace tarvo::desktop {

namespace fs = std::filesystem;
using base::Error;
using base::Result;

// Gathers every value that create produces, so the constructor runs only once every step that can
// fail has succeeded.
struct Engine::Parts {
  std::shared_ptr<AppHandle> app;
  base::Executor executor;
  Timings timings;
  fs::path data_dir;
  fs::path downloads_dir;
  core::IdentityLock data_lock;
  core::Identity identity;
  std::shared_ptr<core::DirectoryClient> client;
  core::EventSender events_tx;
  Settings settings;
};

// settings and endpoint_id_ are built from the members data_dir and identity. This holds only
// while those members are declared before them, since members are initialized in declaration
// order.
Engine::Engine(Parts p)
    : app(std::move(p.app)),
      executor(p.executor),
      timings(p.timings),
      data_dir(p.data_dir),
      downloads_dir(std::move(p.downloads_dir)),
      data_lock(std::move(p.data_lock)),
      identity(std::move(p.identity)),
      client(std::move(p.client)),
      events_tx(std::move(p.events_tx)),
      settings(std::move(p.settings), data_dir / "settings.json"),
      tray(p.timings.tray_debounce),
      tasks(p.executor, "the engine"),
      endpoint_id_(identity.secret.public_key().to_string()) {}

Result<EngineStart> Engine::create(std::shared_ptr<AppHandle> app, base::Executor executor,
                                   Timings timings) {
  auto dir = app->app_data_dir();
  if (!dir) return std::move(dir).error().context("app data dir");
  std::error_code ec;
  // The error_code overload turns a failure into a returned Error instead of an exception.
  fs::create_directories(*dir, ec);
  if (ec) return Error(ec.message());
  // Before anything in the folder is read or written: one program per data folder.
  TARVO_TRY(data_lock, core::lock_identity(*dir));
  // The shell may not know a downloads folder; the default receive folder stays absolute anyway.
  auto downloads = app->downloads_dir();
  // A missing or relative downloads folder falls back to default_downloads_dir.
  if (!downloads || !downloads->is_absolute()) downloads = default_downloads_dir();

  Settings::remove_unfinished_save(*dir / "settings.json");
  auto settings = Settings::load(*dir / "settings.json");
  TARVO_TRY(identity, core::load_or_create_identity(*dir));
  auto client = core::DirectoryClient::create(settings.api_base, settings.token);
  if (!client) return std::move(client).error().context("building the directory client");
  auto [events_tx, events_rx] = base::make_channel<core::Event>(core::kEventChannelCapacity);

  Parts parts{std::move(app),     std::move(executor), timings,
              std::move(*dir),    std::move(*downloads), std::move(data_lock), std::move(identity),
              std::move(*client), std::move(events_tx),  std::move(settings)};
  std::shared_ptr<Engine> engine(new Engine(std::move(parts)));
  return EngineStart{std::move(engine), std::move(events_rx)};
}

std::shared_ptr<core::Node> Engine::node() const {
  const auto* node = node_.get();
  // An unset slot and a stored null node both give nullptr.
  return node ? *node : nullptr;
}

bool Engine::set_node(std::shared_ptr<core::Node> node) { return node_.set(std::move(node)); }

base::Task<void> Engine::shutdown() {
  // The node shuts down first, then the engine's tasks.
  if (auto running = node()) co_await running->shutdown();
  co_await tasks.shutdown();
}

}  // namespace tarvo::desktop
