/*
 * Turns each call the engine makes on its shell into one JSON line on the output given at
 * construction. Events become an object with "event" and "payload"; every other call becomes an
 * object whose "shell" key names the method and whose other keys are its arguments. All output
 * goes through write_text, which holds one mutex across the write, the newline and the flush, so
 * lines from different threads never interleave. The calls that return a result report success
 * once their line is written. exit and restart then hand over to the callbacks given at
 * construction.
 */
#include "line_app_handle.hpp"

#include "tarvo/desktop/engine/views.hpp"

namespace tarvo::desktop {

using base::json::OrderedJson;

namespace {

// A payload is JSON text made by the engine and goes into the line as it is, without being parsed
// into a tree and written again; should it ever not be JSON on one line, it goes out as a string.
std::string payload_value(std::string text) {
  // A newline would split the output line, so text is passed through only when it is a single line
  // that parses as JSON; anything else is encoded as a JSON string value instead.
  if (text.find('\n') == std::string::npos && OrderedJson::accept(text)) return text;
  return payload_text(OrderedJson(std::move(text)));
}

}  // namespace

LineAppHandle::LineAppHandle(std::filesystem::path data_dir, std::filesystem::path downloads_dir,
                             std::FILE* out, std::function<void(int)> on_exit,
                             std::function<void()> on_restart)
    : data_dir_(std::move(data_dir)),
      downloads_dir_(std::move(downloads_dir)),
      out_(out),
      on_exit_(std::move(on_exit)),
      on_restart_(std::move(on_restart)) {}

void LineAppHandle::write_line(const OrderedJson& line) { write_text(payload_text(line)); }

void LineAppHandle::write_text(std::string_view text) {
  std::lock_guard lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fputc('\n', out_);
  std::fflush(out_);
}

void LineAppHandle::shell(std::string_view method, OrderedJson args) {
  OrderedJson line;
  line["shell"] = method;
  for (auto& [key, value] : args.items()) line[key] = std::move(value);
  write_line(line);
}

void LineAppHandle::emit_all(std::string event, std::string payload_json) {
  auto text = payload_text(OrderedJson{{"event", std::move(event)}});
  // Serialising the one-key object and replacing its last character splices the raw payload in
  // without reparsing it: {"event":"x"} becomes {"event":"x","payload":[1]} for the payload text
  // [1].
  text.pop_back();  // the closing brace
  text += ",\"payload\":";
  text += payload_value(std::move(payload_json));
  text += '}';
  write_text(text);
}

// The window label is dropped, so an event meant for one window goes out exactly like an event for
// all of them.
void LineAppHandle::emit_to(std::string, std::string event, std::string payload_json) {
  emit_all(std::move(event), std::move(payload_json));
}

void LineAppHandle::notify(std::string title, std::string body) {
  shell("notify", {{"title", std::move(title)}, {"body", std::move(body)}});
}

base::Result<void> LineAppHandle::open_drop_window(std::string target_key, std::string title, bool focus) {
  shell("open_drop_window", {{"key", std::move(target_key)}, {"title", std::move(title)}, {"focus", focus}});
  return base::Ok{};
}

void LineAppHandle::set_tray_status(std::string text, bool busy) {
  shell("set_tray_status", {{"text", std::move(text)}, {"busy", busy}});
}

base::Result<void> LineAppHandle::open(std::string url_or_path) {
  shell("open", {{"target", std::move(url_or_path)}});
  return base::Ok{};
}

base::Result<void> LineAppHandle::reveal(std::filesystem::path path) {
  shell("reveal", {{"path", path.string()}});
  return base::Ok{};
}

base::Result<void> LineAppHandle::set_autostart(bool enabled) {
  shell("set_autostart", {{"enabled", enabled}});
  return base::Ok{};
}

base::Result<void> LineAppHandle::show_window(std::string label) {
  shell("show_window", {{"label", std::move(label)}});
  return base::Ok{};
}

void LineAppHandle::hide_window(std::string label) { shell("hide_window", {{"label", std::move(label)}}); }

void LineAppHandle::exit(int status) {
  shell("exit", {{"status", status}});
  // The line is written before on_exit_ runs, so a reader still sees the exit request when the
  // callback ends the process.
  on_exit_(status);
}

void LineAppHandle::restart() {
  shell("restart", OrderedJson::object());
  on_restart_();
}

}  // namespace tarvo::desktop
