#include "tarvo/desktop/engine/update_check.hpp"

#include "tarvo/base/log.hpp"
#include "tarvo/desktop/engine/lookups.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"

namespace tarvo::desktop {

using base::Error;
using base::Result;

namespace {

auto update_log() { return base::logger("tarvo_desktop_lib::update"); }

struct Outcome {
  std::optional<std::string> version;
  std::optional<std::string> error;
};

// What the user reads of a failure: the facility's text with its causes, so that a refused
// download says why ("too large", "cut off", the wrong key), not only which.
std::string failure_text(const Error& error) { return error.chain(); }

// Steps 3 to 6 of a check: no lock is held while the facility works.
base::Task<Outcome> run_facility(Engine& engine) {
  auto updater = update::Updater::create(engine.updates.config());
  if (!updater) co_return Outcome{std::nullopt, failure_text(updater.error())};
  auto found = co_await updater->check();
  if (!found) co_return Outcome{std::nullopt, failure_text(found.error())};
  if (!*found) co_return Outcome{};
  auto record = std::move(**found);

  // The same version as the one ready needs no second download, unless its package is gone (an
  // install failed): then "Restart to update" would fail for ever.
  if (engine.updates.holds(record.version)) co_return Outcome{record.version, std::nullopt};

  auto package = co_await updater->download(record);
  if (!package) co_return Outcome{std::nullopt, failure_text(package.error())};
  engine.updates.keep(DownloadedUpdate{record.version, std::move(*package)});
  co_return Outcome{record.version, std::nullopt};
}

}  // namespace

base::Task<Result<std::optional<std::string>>> check_update(std::shared_ptr<Engine> engine, bool manual) {
  // One check at a time: a second caller gets what is ready now.
  if (!engine->updates.begin_check()) co_return engine->updates.status().ready;
  emit_state(*engine);

  auto outcome = co_await run_facility(*engine);

  engine->updates.end_check(outcome.error);
  if (outcome.error)
    update_log()->warn("update check failed: {}", *outcome.error);
  else
    update_log()->info("update check: {}", outcome.version.value_or("up to date"));
  emit_state(*engine);

  if (outcome.error) co_return Error(*outcome.error);
  if (outcome.version && !manual)
    notify(*engine, "Update ready",
           fmt::format("Tarvo {} is downloaded. Click the menu bar icon, then Restart to update.",
                       *outcome.version));
  co_return outcome.version;
}

Result<void> restart_to_update(Engine& engine) {
  auto taken = engine.updates.take();
  if (!taken) return Error("no update has been downloaded yet");
  auto updater = update::Updater::create(engine.updates.config());
  if (!updater) return Error(failure_text(updater.error()));
  update::UpdateRecord record{taken->version, "", "", "", std::nullopt};
  auto installed = updater->install(record, taken->package);
  taken.reset();
  if (!installed) return Error(failure_text(installed.error()));
  engine.app->restart();
  return base::Ok{};
}

}  // namespace tarvo::desktop
