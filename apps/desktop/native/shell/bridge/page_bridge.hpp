#pragma once
// The `tarvo` object of one window's page: `call` in, `reply` and `event` out.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <string>

namespace tarvo::shell {

class PageWindow;

// Answers one call: `ok` with the result as JSON text, else a JSON string with the error text.
// May be called from any thread; a reply for a window that has gone is dropped.
using ReplyFn = std::function<void(bool ok, std::string json)>;

// Runs a command of the command table for the page; answers through the reply exactly once.
using CommandHandler = std::function<void(std::string name, std::string args_json, ReplyFn reply)>;

class PageBridge final : public QObject {
  Q_OBJECT

 public:
  explicit PageBridge(PageWindow& window);

  // A page's call: one of the shell's own operations on this window, else a command.
  Q_INVOKABLE void call(int id, const QString& name, const QString& args);

  // The reply handle of a call, usable from any thread.
  ReplyFn reply_fn(int id);

 Q_SIGNALS:
  void reply(int id, bool ok, const QString& json);
  void event(const QString& name, const QString& payload);

 private:
  PageWindow& window_;
};

// Where commands go; set once the engine exists. Until then a call is answered with an error.
void set_command_handler(CommandHandler handler);

}  // namespace tarvo::shell
