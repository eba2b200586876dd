#pragma once
// The `tarvo` object of one window's page: `call` in, `reply` and `event` out, and the window's
// `look` (windows/window_look.hpp), which the page has from the moment its channel is ready.

#include <QObject>
#include <QPointer>
#include <QString>

#include <functional>
#include <string>
#include <string_view>

namespace tarvo::shell {

class PageWindow;

// Answers one call: `ok` with the result as JSON text, else a JSON string with the error text.
// May be called from any thread; a reply for a window that has gone is dropped.
using ReplyFn = std::function<void(bool ok, std::string json)>;

// The error of a failed call as its reply carries it: the text as a JSON string.
std::string error_json(std::string_view text);

// Runs a command of the command table for the page; answers through the reply exactly once.
using CommandHandler = std::function<void(std::string name, std::string args_json, ReplyFn reply)>;

class PageBridge final : public QObject {
  Q_OBJECT
  Q_PROPERTY(QString look READ look NOTIFY look_changed)

 public:
  explicit PageBridge(PageWindow& window);

  const QString& look() const { return look_; }
  void set_look(const QString& look_json);

  // A page's call: one of the shell's own operations on this window, else a command.
  Q_INVOKABLE void call(int id, const QString& name, const QString& args);

  // The reply handle of a call, usable from any thread.
  ReplyFn reply_fn(int id);

 Q_SIGNALS:
  void reply(int id, bool ok, const QString& json);
  void event(const QString& name, const QString& payload);
  void look_changed(const QString& look);

 private:
  PageWindow& window_;
  QString look_;
};

// Where commands go; set once the engine exists. Until then a call is answered with an error.
void set_command_handler(CommandHandler handler);

}  // namespace tarvo::shell
