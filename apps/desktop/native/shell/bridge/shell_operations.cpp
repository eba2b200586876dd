#include "bridge/shell_operations.hpp"

#include "bridge/page_bridge.hpp"
#include "windows/page_window.hpp"

#include <nlohmann/json.hpp>

#include <QDir>
#include <QFileDialog>
#include <QPointer>
#include <QTimer>

namespace tarvo::shell {

namespace {

using nlohmann::json;

// A flag of the arguments; a missing or non-boolean value counts as the default.
bool flag(const json& args, const char* key, bool fallback) {
  auto it = args.find(key);
  return it != args.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

// The folder the last dialog ended in, for the next one to start there (UI thread only).
QString& last_pick_folder() {
  static QString folder;
  return folder;
}

// Where a dialog starts: the last one's folder while it exists, else the user's home, never the
// folder the program happened to be started from.
QString pick_start_folder() {
  const QString& last = last_pick_folder();
  return !last.isEmpty() && QDir(last).exists() ? last : QDir::homePath();
}

// The open dialog, without blocking the call: the answer comes when the user is done.
void pick_files(PageWindow& window, const json& args, const ReplyFn& reply) {
  const bool multiple = flag(args, "multiple", true);
  const bool directory = flag(args, "directory", false);
  auto* dialog = new QFileDialog(&window);
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setDirectory(pick_start_folder());
  if (args.contains("title") && args["title"].is_string())
    dialog->setWindowTitle(QString::fromStdString(args["title"].get<std::string>()));
  if (directory) {
    dialog->setFileMode(QFileDialog::Directory);
    dialog->setOption(QFileDialog::ShowDirsOnly);
  } else {
    dialog->setFileMode(multiple ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  }
  // The dialog ends with either signal, never both; the shared flag keeps it to one answer.
  auto answered = std::make_shared<bool>(false);
  QObject::connect(dialog, &QFileDialog::filesSelected, dialog, [dialog, reply, answered](const QStringList& files) {
    if (std::exchange(*answered, true)) return;
    last_pick_folder() = dialog->directory().absolutePath();
    json paths = json::array();
    for (const auto& f : files) paths.push_back(f.toStdString());
    reply(true, paths.dump());
  });
  QObject::connect(dialog, &QDialog::finished, dialog, [reply, answered](int) {
    if (std::exchange(*answered, true)) return;
    reply(true, "[]");
  });
  dialog->open();
}

// Width and height in logical pixels, whole and within what a screen can show.
std::optional<QSize> window_size(const json& args) {
  auto side = [&](const char* key) -> std::optional<int> {
    if (!args.contains(key) || !args[key].is_number()) return std::nullopt;
    double v = args[key].get<double>();
    if (!(v >= 1 && v <= 16384)) return std::nullopt;
    return static_cast<int>(v);
  };
  auto w = side("width");
  auto h = side("height");
  if (!w || !h) return std::nullopt;
  return QSize(*w, *h);
}

}  // namespace

bool run_shell_operation(PageWindow& window, std::string_view name, std::string_view args_json,
                         const ReplyFn& reply) {
  if (name != "pick_files" && name != "close_window" && name != "hide_window" &&
      name != "set_window_size")
    return false;
  json args = json::parse(args_json, nullptr, false);
  if (!args.is_object()) {
    reply(false, error_json("arguments are not a JSON object"));
    return true;
  }
  if (name == "pick_files") {
    pick_files(window, args, reply);
  } else if (name == "set_window_size") {
    auto size = window_size(args);
    if (!size) {
      reply(false, error_json("width and height must be numbers from 1 to 16384"));
      return true;
    }
    window.set_inner_size(*size);
    reply(true, "null");
  } else {
    // Answered first: closing may destroy the window and its bridge.
    reply(true, "null");
    QPointer<PageWindow> target(&window);
    const bool close = name == "close_window";
    QTimer::singleShot(0, &window, [target, close] {
      if (!target) return;
      if (close)
        target->close();
      else
        target->hide();
    });
  }
  return true;
}

}  // namespace tarvo::shell
