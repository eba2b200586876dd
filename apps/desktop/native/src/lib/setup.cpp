/*
 * Creates the engine and a named task set, builds the tray and starts the program's four
 * long-lived tasks on them.
 */
#include "tarvo/desktop/lib/setup.hpp"

#include "tarvo/desktop/engine/event_pump.hpp"
#include "tarvo/desktop/lib/background_tasks.hpp"

namespace tarvo::desktop {

base::Result<Started> setup(std::shared_ptr<AppHandle> app, base::Executor executor,
                            const BuildTray& build_tray) {
  TARVO_TRY(start, Engine::create(std::move(app), executor));
  Started started{start.engine, std::make_unique<base::TaskSet<void>>(executor, "tarvo_desktop_lib")};
  // The update loop is spawned before the tray is built; the node start, event pump and refresh
  // loop are spawned only after build_tray has been checked.
  started.tasks->spawn(update_loop(started.engine));
  TARVO_CHECK(build_tray(started.engine));
  started.tasks->spawn(engine_start_task(started.engine));
  started.tasks->spawn(run_event_pump(started.engine, std::move(start.events)));
  started.tasks->spawn(refresh_loop(started.engine));
  return started;
}

}  // namespace tarvo::desktop
