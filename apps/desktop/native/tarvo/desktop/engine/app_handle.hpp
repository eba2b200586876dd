#pragma once
// How the engine reaches the window shell. The shell implements it (queueing each call to its UI
// thread); tests use a recording fake. Every method may be called from any thread, returns at once
// and hands over no toolkit type. The window calls answer whether the window could be built when
// they are made on the shell's UI thread (where the commands run); from any other thread their work
// is queued, and a failure is only logged.

#include "tarvo/base/error.hpp"

#include <filesystem>
#include <optional>
#include <string>

namespace tarvo::desktop {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // The application data folder ($XDG_DATA_HOME/com.vantorelle.tarvo on Linux).
  virtual base::Result<std::filesystem::path> app_data_dir() = 0;
  // The user's downloads folder, when the shell knows it.
  virtual std::optional<std::filesystem::path> downloads_dir() = 0;

  // Sends an event with its JSON payload text to every window, or to the window with this label.
  virtual void emit_all(std::string event, std::string payload_json) = 0;
  virtual void emit_to(std::string window_label, std::string event, std::string payload_json) = 0;

  // A desktop notification; title and body are plain text, which the shell escapes.
  virtual void notify(std::string title, std::string body) = 0;

  // Opens (or brings forward) the drop window of a target key ("device:{}" or "contact:{}").
  virtual base::Result<void> open_drop_window(std::string target_key, std::string title, bool focus) = 0;

  // The tray in one call: the status line of the menu, the icon's tooltip (both `text`) and the
  // busy or idle icon. The shell writes the status line as soon as its menu exists.
  virtual void set_tray_status(std::string text, bool busy) = 0;

  // The opener: a URL or path with the system's handler, or an item shown in its folder.
  virtual base::Result<void> open(std::string url_or_path) = 0;
  virtual base::Result<void> reveal(std::filesystem::path path) = 0;
  // Start at login ("--hidden") on or off.
  virtual base::Result<void> set_autostart(bool enabled) = 0;

  virtual base::Result<void> show_window(std::string label) = 0;
  virtual void hide_window(std::string label) = 0;
  // Ends the program with the status; restart starts it anew.
  virtual void exit(int status) = 0;
  virtual void restart() = 0;
};

}  // namespace tarvo::desktop
