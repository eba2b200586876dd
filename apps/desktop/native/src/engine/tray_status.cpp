/*
 * Builds the tray line from the node's transfers, holds back a repeat of the same text, and shows
 * a notice about hiding only once. update_tray_status lists the transfers, tray_status_for turns
 * them into text and a busy flag, and the engine's TrayDebounce decides whether the app is told.
 * The same text is written again only after a period has passed.
 */
#include "tarvo/desktop/engine/tray_status.hpp"

#include "engine/size_text.hpp"
#include "tarvo/core/transfer/state/transfer_registry.hpp"
#include "tarvo/desktop/engine/engine.hpp"

#include <fmt/format.h>

#include <vector>

namespace tarvo::desktop {

// Only transfers that are not terminal count, and each adds its speed to up or down by its
// direction. Example: a send at 2048 B/s and a receive at 0 give "↑ …/s" only, because the zero
// side is left out.
TrayStatus tray_status_for(std::span<const core::TransferSnapshot> transfers) {
  std::size_t live = 0;
  std::uint64_t up = 0;
  std::uint64_t down = 0;
  for (const auto& t : transfers) {
    if (t.status.is_terminal()) continue;
    ++live;
    (t.direction == core::Direction::send ? up : down) += t.speed_bps;
  }
  // With no live transfer the tray reads idle and is not busy.
  if (live == 0) return {"Tarvo · idle", false};
  std::string detail;
  if (up != 0) detail = fmt::format("↑ {}/s", size_text(up));
  // The two-space gap goes in only when an upload part already stands before it.
  if (down != 0) detail += fmt::format("{}↓ {}/s", detail.empty() ? "" : "  ", size_text(down));
  // When every live transfer reports zero speed, the count stands in, e.g. "1 transfer" or "3
  // transfers".
  if (detail.empty()) detail = fmt::format("{} transfer{}", live, live == 1 ? "" : "s");
  return {fmt::format("Tarvo · {} active · {}", live, detail), true};
}

// Five periods back, so the first text is never held back.
TrayDebounce::TrayDebounce(base::Clock::duration period)
    : period_(period), last_(Last{{}, base::Clock::now() - 5 * period}) {}

bool TrayDebounce::should_write(std::string_view text) {
  return last_.with([&](Last& last) {
    auto now = base::Clock::now();
    // A changed text is always written at once; the same text is dropped until the period has
    // passed since it was last written.
    if (text == last.text && now - last.at < period_) return false;
    last = {std::string(text), now};
    return true;
  });
}

void update_tray_status(Engine& engine) {
  std::vector<core::TransferSnapshot> list;
  if (auto node = engine.node()) list = core::registry_list(node->state()->transfers);
  auto status = tray_status_for(list);
  if (engine.tray.should_write(status.text))
    engine.app->set_tray_status(std::move(status.text), status.busy);
}

void show_hide_notice(Engine& engine) {
  // std::exchange sets the flag and returns its old value, so first is true only for the call that
  // found it unset; only that call saves and notifies.
  bool first =
      engine.settings.change([](Settings& s) { return !std::exchange(s.hide_notice_shown, true); });
  if (!first) return;
  engine.settings.save();
  engine.app->notify(kHideNoticeTitle, kHideNoticeBody);
}

}  // namespace tarvo::desktop
