#pragma once
// The desktop program's one shared state: the fixed parts (identity, folders, directory client,
// event channel), the parts of state that change, each with its own operations and lock, and the
// peer node once it runs.
//
// Lock order: the settings (a save's hold first), then the account mirror, then at most one of
// the other parts' locks. No guard is held across a wait of the runtime, and no task takes a
// lock it already holds.

#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/once_cell.hpp"
#include "tarvo/core/directory/client.hpp"
#include "tarvo/core/identity/identity.hpp"
#include "tarvo/core/identity/identity_lock.hpp"
#include "tarvo/core/node/node.hpp"
#include "tarvo/desktop/engine/account_mirror.hpp"
#include "tarvo/desktop/engine/addr_publication.hpp"
#include "tarvo/desktop/engine/app_handle.hpp"
#include "tarvo/desktop/engine/approvals.hpp"
#include "tarvo/desktop/engine/presence_link.hpp"
#include "tarvo/desktop/engine/reported_outcomes.hpp"
#include "tarvo/desktop/engine/settings_store.hpp"
#include "tarvo/desktop/engine/timings.hpp"
#include "tarvo/desktop/engine/tray_status.hpp"
#include "tarvo/desktop/engine/updates.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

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
  // Keeps the first node it is given; false, keeping nothing, for any later one.
  bool set_node(std::shared_ptr<core::Node> node);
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

  const std::shared_ptr<AppHandle> app;
  const base::Executor executor;
  const Timings timings;
  const std::filesystem::path data_dir;
  // Absolute; "Tarvo" in it is the default receive folder.
  const std::filesystem::path downloads_dir;
  // Held for the life of the engine, so a second program on the same data folder cannot start.
  const core::IdentityLock data_lock;
  const core::Identity identity;
  const std::shared_ptr<core::DirectoryClient> client;
  const core::EventSender events_tx;

  // The parts that change.
  SettingsStore settings;
  AccountMirror account;
  PresenceLink presence;
  ReportedOutcomes reported;
  Approvals approvals;
  Updates updates;
  AddrPublication addr_publication;
  TrayDebounce tray;
  // The engine's own background tasks.
  base::TaskSet<void> tasks;

 private:
  struct Parts;
  explicit Engine(Parts parts);
  base::OnceCell<std::shared_ptr<core::Node>> node_;
  std::string endpoint_id_;
};

struct EngineStart {
  std::shared_ptr<Engine> engine;
  core::EventReceiver events;
};

}  // namespace tarvo::desktop
