#include "lib/background_tasks.hpp"

#include "engine/start_node.hpp"
#include "tarvo/base/log.hpp"

#include <nlohmann/json.hpp>

namespace tarvo::desktop {

base::Task<void> engine_start_task(std::shared_ptr<Engine> engine) {
  auto started = co_await start_node(engine);
  if (started) co_return;
  base::logger("tarvo_desktop_lib")->error("engine start failed: {:#}", started.error());
  engine->app->emit_all("tarvo://fatal", nlohmann::json(started.error().message()).dump());
}

}  // namespace tarvo::desktop
