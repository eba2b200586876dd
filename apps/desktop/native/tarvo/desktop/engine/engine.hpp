#pragma once
// The desktop program's one shared state: settings, identity, directory client, account state,
// pending approvals, update and tray bookkeeping, and the peer node once it runs.
//
// Lock order: `save_lock`, then `settings`, then `directory`, then at most one of the mutexes.
// No guard is held across a wait of the runtime, and no task takes a lock it already holds.

#include "tarvo/base/async/async_mutex.hpp"
#include "tarvo/base/async/cancel.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/once_cell.hpp"
#include "tarvo/core/directory/client.hpp"
#include "tarvo/core/identity/identity.hpp"
#include "tarvo/core/identity/identity_lock.hpp"
#include "tarvo/core/node/node.hpp"
#include "tarvo/desktop/engine/app_handle.hpp"
#include "tarvo/desktop/engine/engine_state.hpp"
#include "tarvo/desktop/engine/locked.hpp"
#include "tarvo/desktop/engine/settings.hpp"
#include "tarvo/desktop/engine/timings.hpp"
#include "tarvo/desktop/update/updater.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace tarvo::desktop {

struct EngineStart;

class Engine : public std::enable_shared_from_this<Engine> {
 public:
  // Builds the engine once at set-up: the data folder, the settings, the identity, the directory
  // client and the engine event channel, whose receiving end goes to the event pump.
  static base::Result<EngineStart> create(std::shared_ptr<AppHandle> app, base::Executor executor,
                                          Timings timings = {});

  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The running node, or null before it has started.
  std::shared_ptr<core::Node> node() const;
  // Stops the node first, so that no new event starts engine work, then the engine's own tasks,
  // which hold the engine: stopped, they let it go.
  base::Task<void> shutdown();
  // The endpoint id text of the device: 64 lowercase hexadecimal characters.
  const std::string& endpoint_id() const { return endpoint_id_; }

  // Answers the waiting offer with this transfer id; false when none waits. Accepting also lets
  // the sender's owner send without asking from now on.
  bool approve_offer(std::string_view id, bool accept);
  // Adds the user to the set whose offers start at once, or removes them; saves and emits.
  void set_auto_accept(std::string_view user_id, bool enabled);
  // The account, then the contacts. Never fails toward its caller.
  base::Task<void> refresh();
  // Ends the session here (and, with `remote`, at the service first): the presence link stops,
  // the session fields and the account mirror are emptied; every other setting stays.
  base::Task<void> logout(bool remote);

  // The session now current. A new one begins at every sign-in and at every sign-out; work that
  // started under an older one (a refresh, a presence link) keeps nothing of its results.
  std::uint64_t session() const { return session_.load(); }
  // Moves to a new session; only under the `settings` write lock, together with the session
  // fields (sign-in, sign-out), so that a check of the tag under that lock cannot go stale.
  void next_session() { session_.fetch_add(1); }

  const std::shared_ptr<AppHandle> app;
  const base::Executor executor;
  const Timings timings;
  const std::filesystem::path data_dir;
  const std::filesystem::path settings_path;
  // Absolute; "Tarvo" in it is the default receive folder.
  const std::filesystem::path downloads_dir;
  // Held for the life of the engine, so a second program on the same data folder cannot start.
  const core::IdentityLock data_lock;
  const core::Identity identity;
  const std::shared_ptr<core::DirectoryClient> client;
  const core::EventSender events_tx;

  SharedLocked<Settings> settings;
  // Held by every save for its whole length, so that the last change is the one on disk.
  std::mutex save_lock;
  base::OnceCell<std::shared_ptr<core::Node>> node_cell;
  SharedLocked<DirectoryState> directory;
  Locked<std::optional<base::CancellationToken>> socket_cancel;
  Locked<std::unordered_set<std::string>> reported;
  struct TrayLast {
    std::string text;
    base::Clock::time_point at;
  };
  Locked<TrayLast> tray_last;
  Locked<std::vector<PendingOffer>> approvals;
  // Gives each pending record its own key, so that a wait withdraws only its own record.
  std::atomic<std::uint64_t> next_offer_serial{0};
  Locked<UpdateState> update;
  // The update facility's settings, when set-up chose other than the build's (update_check.hpp).
  base::OnceCell<update::UpdaterConfig> update_config;
  // The address that waits to be published, and the hold that keeps publications in order.
  Locked<std::optional<net::PeerAddr>> addr_to_publish;
  base::AsyncMutex publishing;
  // The engine's own background tasks.
  base::TaskSet<void> tasks;

 private:
  struct Parts;
  explicit Engine(Parts parts);
  std::string endpoint_id_;
  std::atomic<std::uint64_t> session_{0};
};

struct EngineStart {
  std::shared_ptr<Engine> engine;
  core::EventReceiver events;
};

// Copies the settings under the read lock and writes the copy to settings.json; a failure is
// logged as a warning "saving settings: {:#}". Never call it with the settings lock held.
void save_settings(Engine& engine);

}  // namespace tarvo::desktop
