#pragma once
// The stop switch of the running presence link to the directory, if one runs.

#include "tarvo/base/async/cancel.hpp"
#include "tarvo/desktop/engine/locked.hpp"

#include <optional>
#include <utility>

namespace tarvo::desktop {

class PresenceLink {
 public:
  // Stops the running link, if any, and calls `start` with the new link's switch, in one hold:
  // of two restarts, the later one's link is the one that runs.
  template <typename F>
  void restart(F&& start) {
    token_.with([&](std::optional<base::CancellationToken>& stored) {
      if (auto previous = std::exchange(stored, std::nullopt)) previous->cancel();
      base::CancellationToken token;
      stored = token;
      std::forward<F>(start)(std::move(token));
    });
  }
  // Stops the running link; nothing when none runs.
  void stop();
  // The running link's switch; none when no link runs.
  std::optional<base::CancellationToken> current() const;

 private:
  Locked<std::optional<base::CancellationToken>> token_;
};

}  // namespace tarvo::desktop
