#pragma once
// The presence link to the directory: its (re)start, and the task that turns its pushes into
// account changes, notifications, wake-ups of waiting transfers and events for the windows.

#include "tarvo/core/directory/events.hpp"
#include "tarvo/desktop/engine/engine.hpp"

#include <cstdint>
#include <memory>

namespace tarvo::desktop {

inline constexpr std::size_t kDirectoryEventCapacity = 128;

// Stops the running presence socket, if any, and starts a new one with its own channel and
// events task, tagged with the current session. Never fails.
void restart_directory_socket(const std::shared_ptr<Engine>& engine);

// Handles one socket generation's events in arrival order until its channel closes. Events that
// arrive after the session `session` has ended are dropped.
base::Task<void> run_directory_events(std::shared_ptr<Engine> engine, base::Receiver<core::DirectoryEvent> events,
                                      std::uint64_t session);

// One event's reaction, run to its end (requests included).
base::Task<void> handle_directory_event(std::shared_ptr<Engine> engine, core::DirectoryEvent event,
                                        std::uint64_t session);

}  // namespace tarvo::desktop
