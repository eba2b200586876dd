// The inline commands: local work only, on the calling (event-loop) thread.

#include "commands/command_bodies.hpp"
#include "commands/folder_setting.hpp"
#include "commands/url_check.hpp"
#include "tarvo/core/util/transfer_id.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"

#include <filesystem>
#include <system_error>

namespace tarvo::desktop {

namespace fs = std::filesystem;
using base::Error;
using base::Ok;
using base::Result;
using base::json::OrderedJson;

namespace {

// The settings pattern: one field changed under the write lock, then the whole file and the state.
template <typename F>
OrderedJson change_setting(Engine& engine, F&& change) {
  // The state is emitted only after change_and_save, so listeners see the value that was just
  // written.
  engine.settings.change_and_save(std::forward<F>(change));
  emit_state(engine);
  // Every settings command answers null on success.
  return nullptr;
}

// Turns a void result from the app layer into the command's null answer, passing a failure through
// unchanged.
Result<OrderedJson> done(Result<void> r) {
  if (!r) return std::move(r).error();
  return OrderedJson(nullptr);
}

}  // namespace

Result<OrderedJson> cmd_get_state(Engine& engine, const CommandArgs&) {
  return to_json(snapshot(engine));
}

Result<OrderedJson> cmd_list_transfers(Engine& engine, const CommandArgs&) {
  return to_json_array(transfer_views(engine));
}

Result<OrderedJson> cmd_cancel_transfer(Engine& engine, const CommandArgs& args) {
  TARVO_TRY(text, args.text("id"));
  auto id = core::parse_transfer_id(text);
  // A text that is not a transfer id is an error, but a missing node answers false rather than
  // failing; otherwise the answer is whatever registry_cancel reports.
  if (!id) return Error("bad id");
  auto node = engine.node();
  if (!node) return OrderedJson(false);
  return OrderedJson(core::registry_cancel(node->state()->transfers, *id));
}

Result<OrderedJson> cmd_clear_finished(Engine& engine, const CommandArgs&) {
  // Without a node there is nothing to clear, yet the state is still emitted and the call still
  // answers null.
  if (auto node = engine.node()) core::registry_clear_finished(node->state()->transfers);
  emit_state(engine);
  return OrderedJson(nullptr);
}

Result<OrderedJson> cmd_approve_transfer(Engine& engine, const CommandArgs& args) {
  TARVO_TRY(id, args.text("id"));
  TARVO_TRY(accept, args.flag("accept"));
  // The offer id is passed on as text, unparsed, unlike in cancel_transfer.
  return OrderedJson(engine.approve_offer(id, accept));
}

Result<OrderedJson> cmd_set_auto_accept(Engine& engine, const CommandArgs& args) {
  TARVO_TRY(user_id, args.text("userId"));
  TARVO_TRY(enabled, args.flag("enabled"));
  engine.set_auto_accept(user_id, enabled);
  return OrderedJson(nullptr);
}

Result<OrderedJson> cmd_set_download_dir(Engine& engine, const CommandArgs& args) {
  TARVO_TRY(path, args.optional_text("path"));
  // folder_setting turns null, a missing key or "" into none, which clears the setting; a relative
  // path or a folder that cannot take files fails before anything is saved.
  TARVO_TRY(folder, folder_setting(std::move(path)));
  return change_setting(engine, [&](Settings& s) { s.download_dir = std::move(folder); });
}

Result<OrderedJson> cmd_check_download_dir(Engine& engine, const CommandArgs&) {
  // The check is made on the folder computed by effective_download_dir from the settings and
  // engine.downloads_dir.
  auto folder = engine.settings.read(
      [&](const Settings& s) { return effective_download_dir(s, engine.downloads_dir); });
  auto problem = receive_folder_problem(folder);
  // Answers the system's reason text, or null when files can be stored there.
  return problem ? OrderedJson(*problem) : OrderedJson(nullptr);
}

Result<OrderedJson> cmd_set_contact_folder(Engine& engine, const CommandArgs& args) {
  TARVO_TRY(user_id, args.text("userId"));
  TARVO_TRY(path, args.optional_text("path"));
  TARVO_TRY(folder, folder_setting(std::move(path)));
  return change_setting(engine, [&](Settings& s) {
    // A folder sets or replaces this user's entry; none erases it, which does nothing if the user
    // had no entry.
    if (folder)
      s.contact_folders[user_id] = std::move(*folder);
    else
      s.contact_folders.erase(user_id);
  });
}

Result<OrderedJson> cmd_set_notifications(Engine& engine, const CommandArgs& args) {
  TARVO_TRY(enabled, args.flag("enabled"));
  return change_setting(engine, [&](Settings& s) { s.notifications = enabled; });
}

Result<OrderedJson> cmd_set_autostart(Engine& engine, const CommandArgs& args) {
  TARVO_TRY(enabled, args.flag("enabled"));
  // The setting follows the login entry only once the entry is what was asked.
  TARVO_CHECK(engine.app->set_autostart(enabled));
  // Reached only when the login entry was changed, so on failure the stored setting stays as it
  // was.
  return change_setting(engine, [&](Settings& s) { s.autostart = enabled; });
}

Result<OrderedJson> cmd_open_url(Engine& engine, const CommandArgs& args) {
  TARVO_TRY(url, args.text("url"));
  // Anything that is_openable_url refuses is rejected before the app is asked to open it.
  if (!is_openable_url(url)) return Error("only http(s) urls");
  return done(engine.app->open(url));
}

Result<OrderedJson> cmd_reveal_path(Engine& engine, const CommandArgs& args) {
  TARVO_TRY(text, args.text("path"));
  const fs::path path(text);
  std::error_code ec;
  // A directory is opened as itself. Anything else must resolve through canonical, which fails on
  // a missing path, and is then revealed.
  if (fs::is_directory(path, ec)) return done(engine.app->open(text));
  auto resolved = fs::canonical(path, ec);
  if (ec) return Error::msg("{}: {}", text, ec.message());
  return done(engine.app->reveal(resolved));
}

Result<OrderedJson> cmd_open_target(Engine& engine, const CommandArgs& args) {
  TARVO_TRY(key, args.text("key"));
  TARVO_TRY(title, args.text("title"));
  // hide_window's outcome is not part of the answer; only opening the new window can fail the
  // call.
  engine.app->hide_window("popover");
  return done(engine.app->open_drop_window(std::move(key), std::move(title), true));
}

Result<OrderedJson> cmd_open_settings_window(Engine& engine, const CommandArgs&) {
  engine.app->hide_window("popover");
  return done(engine.app->show_window("settings"));
}

Result<OrderedJson> cmd_hide_popover_window(Engine& engine, const CommandArgs&) {
  engine.app->hide_window("popover");
  return OrderedJson(nullptr);
}

Result<OrderedJson> cmd_quit_app(Engine& engine, const CommandArgs&) {
  // Exit is requested with code 0, and the call still answers null.
  engine.app->exit(0);
  return OrderedJson(nullptr);
}

}  // namespace tarvo::desktop
