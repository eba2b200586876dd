#pragma once
// The presence socket: one task that keeps the directory's websocket open while it runs, pings it
// every 20 s, turns its text messages into directory events and reconnects with a growing wait.

#include "tarvo/core/directory/client.hpp"
#include "tarvo/core/directory/events.hpp"

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/channel.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/async/time.hpp"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvo::core {

inline constexpr std::chrono::seconds kPresencePingInterval{20};
inline constexpr std::chrono::seconds kPresenceTokenPoll{2};
inline constexpr std::chrono::seconds kPresenceConnectTimeout{20};
inline constexpr std::uint64_t kPresenceMaxBackoffSecs = 30;

// The base with its first "http" made "ws", then "/api/ws".
std::string presence_socket_url(std::string_view base);

// Starts the task in the owner's set; it ends on the stop signal or when the channel's receiver is
// gone. Every wait of it, the pause before a reconnect and the poll for a session token included,
// gives way to the stop signal.
void spawn_presence_socket(base::TaskSet<void>& owner, std::shared_ptr<DirectoryClient> client,
                           base::Sender<DirectoryEvent> sender, base::CancellationToken stop);

// How the task waits out a pause; tests give their own to see a pause begin.
using PresenceSleep = std::function<base::Task<void>(base::Clock::duration)>;

base::Task<void> presence_socket_task(std::shared_ptr<DirectoryClient> client,
                                      base::Sender<DirectoryEvent> sender,
                                      base::CancellationToken stop,
                                      PresenceSleep sleep = base::sleep);

}  // namespace tarvo::core
