#pragma once
// The tray's status line, tooltip and icon, kept in step with the live transfers, and the one-time
// notice that the program keeps running in the tray.

#include "tarvo/base/async/time.hpp"
#include "tarvo/core/transfer/state/transfer_snapshot.hpp"
#include "tarvo/desktop/engine/locked.hpp"

#include <span>
#include <string>
#include <string_view>

namespace tarvo::desktop {

class Engine;

struct TrayStatus {
  std::string text;  // "Tarvo · idle", "Tarvo · 2 active · ↑ 1.50 KiB/s", ...
  bool busy = false;  // at least one live transfer: the icon with the dot
  bool operator==(const TrayStatus&) const = default;
};

// The status of a transfer list: unfinished transfers, in both directions, count as live.
TrayStatus tray_status_for(std::span<const core::TransferSnapshot> transfers);

// The text last handed to the shell and when, so that the same text is written at most once a
// debounce time.
class TrayDebounce {
 public:
  // The first text is never held back.
  explicit TrayDebounce(base::Clock::duration period);
  // Whether `text` is to be written now; if so, it counts as written.
  bool should_write(std::string_view text);

 private:
  struct Last {
    std::string text;
    base::Clock::time_point at;
  };
  const base::Clock::duration period_;
  Locked<Last> last_;
};

// Recomputes the status and hands it to the shell, unless the same text was written less than
// the debounce time ago. Never fails.
void update_tray_status(Engine& engine);

inline constexpr const char* kHideNoticeTitle = "Tarvo is in your menu bar";
inline constexpr const char* kHideNoticeBody =
    "Click the boat in the system tray to send files. It keeps receiving in the background.";

// Shows the keep-running notice the first time ever, whatever the notifications setting says.
void show_hide_notice(Engine& engine);

}  // namespace tarvo::desktop
