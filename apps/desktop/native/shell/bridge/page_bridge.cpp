/*
 * Implements each window's page object. call first checks that the window shows its own page, then
 * tries the shell's window operations, and otherwise hands the call to the process-wide command
 * handler. Replies may come from any thread and are queued onto the application's thread, where
 * they are emitted as the reply signal.
 */
#include "bridge/page_bridge.hpp"

#include "app_config.hpp"
#include "bridge/shell_operations.hpp"
#include "windows/page_window.hpp"

#include <nlohmann/json.hpp>

#include <QCoreApplication>
#include <QMetaObject>

#include <mutex>

namespace tarvo::shell {

namespace {

// Guards command_handler, so that replacing it and copying it from different threads do not race.
std::mutex handler_mutex;
CommandHandler command_handler;

}  // namespace

// Serialising through JSON escapes quotes and backslashes in the text; for example, not allowed
// becomes "not allowed" with its quotes.
std::string error_json(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

void set_command_handler(CommandHandler handler) {
  std::lock_guard lock(handler_mutex);
  command_handler = std::move(handler);
}

PageBridge::PageBridge(PageWindow& window) : QObject(&window), window_(window) {}

void PageBridge::set_look(const QString& look_json) {
  // An unchanged look emits nothing, so the page is not notified twice.
  if (look_json == look_) return;
  look_ = look_json;
  Q_EMIT look_changed(look_);
}

ReplyFn PageBridge::reply_fn(int id) {
  // The QPointer becomes null once the bridge is destroyed, so a late reply is dropped instead of
  // reaching a freed object.
  QPointer<PageBridge> self(this);
  return [self, id](bool ok, std::string json) {
    QMetaObject::invokeMethod(
        qApp,
        [self, id, ok, json = std::move(json)] {
          if (self) Q_EMIT self->reply(id, ok, QString::fromStdString(json));
        },
        Qt::QueuedConnection);
  };
}

void PageBridge::call(int id, const QString& name, const QString& args) {
  ReplyFn reply = reply_fn(id);
  // The transport only exists in the program's own pages; this holds even if one were ever
  // reached some other way.
  if (!window_.shows_own_page()) {
    reply(false, error_json("not allowed"));
    return;
  }
  const std::string name_text = name.toStdString();
  // An empty argument string is treated as an empty JSON object.
  const std::string args_text = args.isEmpty() ? std::string("{}") : args.toStdString();
  if (run_shell_operation(window_, name_text, args_text, reply)) return;
  CommandHandler handler;
  {
    std::lock_guard lock(handler_mutex);
    // The handler is copied under the lock and called outside it, so a handler that takes long
    // never holds the mutex.
    handler = command_handler;
  }
  if (!handler) {
    reply(false, error_json("engine not ready"));
    return;
  }
  handler(name_text, args_text, std::move(reply));
}

}  // namespace tarvo::shell
