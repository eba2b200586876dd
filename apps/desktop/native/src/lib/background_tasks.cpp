/*
 * The long-lived coroutines of the desktop program, each holding the shared engine: the node
 * start, the update loop and the periodic refresh, and a helper that spawns them with the event
 * pump into one task set.
 */
#include "tarvo/desktop/lib/background_tasks.hpp"

#include "tarvo/base/async/time.hpp"
#include "tarvo/base/log.hpp"
#include "tarvo/desktop/engine/event_pump.hpp"
#include "tarvo/desktop/engine/start_node.hpp"
#include "tarvo/desktop/engine/update_check.hpp"
#include "tarvo/desktop/engine/views.hpp"

namespace tarvo::desktop {

base::Task<void> engine_start_task(std::shared_ptr<Engine> engine) {
  auto started = co_await start_node(engine);
  if (started) co_return;
  base::logger("tarvo_desktop_lib")->error("engine start failed: {:#}", started.error());
  // The payload is the message as a JSON string, quotes included, so windows parse it as JSON.
  engine->app->emit_all("tarvo://fatal", payload_text(base::json::OrderedJson(started.error().message())));
}

base::Task<void> update_loop(std::shared_ptr<Engine> engine) {
  co_await base::sleep(engine->timings.update_first_wait);
  for (;;) {
    auto checked = co_await check_update(engine, /*manual=*/false);
    (void)checked;  // recorded and logged by the check
    // The period is counted from the end of each check, so a slow check pushes the next one back.
    co_await base::sleep(engine->timings.update_period);
  }
}

base::Task<void> refresh_loop(std::shared_ptr<Engine> engine) {
  base::Interval ticks(co_await base::asio::this_coro::executor, engine->timings.refresh_period);
  for (;;) {
    // Each refresh is awaited before the next tick, so two refreshes from this loop never overlap.
    co_await ticks.tick();
    // While signed out a tick does nothing and the loop goes on.
    if (engine->settings.signed_in()) co_await engine->refresh();
  }
}

void start_background_tasks(const std::shared_ptr<Engine>& engine, core::EventReceiver events,
                            base::TaskSet<void>& tasks) {
  // The same four tasks as setup starts, but with no tray built between them.
  tasks.spawn(update_loop(engine));
  tasks.spawn(engine_start_task(engine));
  tasks.spawn(run_event_pump(engine, std::move(events)));
  tasks.spawn(refresh_loop(engine));
}

}  // namespace tarvo::desktop
