#include "engine/startup_refresh.hpp"

#include "tarvo/desktop/engine/directory_events.hpp"

namespace tarvo::desktop {

base::Task<void> startup_refresh(std::shared_ptr<Engine> engine) {
  const auto session = engine->account.session();
  auto refreshing = engine->refresh();
  co_await std::move(refreshing);
  // A session that ended meanwhile (signed out, or refused with 401) gets no link.
  if (engine->account.session() == session) restart_directory_socket(engine);
}

}  // namespace tarvo::desktop
