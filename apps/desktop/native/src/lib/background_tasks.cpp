#include "lib/background_tasks.hpp"

#include "engine/start_node.hpp"
#include "engine/update_check.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/log.hpp"

#include <nlohmann/json.hpp>

namespace tarvo::desktop {

base::Task<void> engine_start_task(std::shared_ptr<Engine> engine) {
  auto started = co_await start_node(engine);
  if (started) co_return;
  base::logger("tarvo_desktop_lib")->error("engine start failed: {:#}", started.error());
  engine->app->emit_all("tarvo://fatal", nlohmann::json(started.error().message()).dump());
}

base::Task<void> update_loop(std::shared_ptr<Engine> engine) {
  co_await base::sleep(engine->timings.update_first_wait);
  for (;;) {
    auto checked = co_await check_update(engine, false);
    (void)checked;
    co_await base::sleep(engine->timings.update_period);
  }
}

}  // namespace tarvo::desktop
