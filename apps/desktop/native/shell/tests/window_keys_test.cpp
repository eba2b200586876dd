/*
 * Checks that drop window labels and page paths are derived from target keys as expected, and that
 * the popover's recent-hide check holds only within its window after a recorded hide.
 */
#include "windows/popover_state.hpp"
#include "windows/window_keys.hpp"

#include <gtest/gtest.h>

namespace tarvo::shell {
namespace {

TEST(WindowKeys, LabelsAndUrlsOfDropTargets) {
  struct Case {
    std::string key, label, path;
  } cases[] = {
      {"contact:u42", "drop-contact-u42", "/index.html?window=drop&target=contact%3Au42"},
      {"contact:\xc3\xa9", "drop-contact-\xc3\xa9", "/index.html?window=drop&target=contact%3A%C3%A9"},
      {"device:ab/cd", "drop-device-ab-cd", "/index.html?window=drop&target=device%3Aab%2Fcd"},
      {"contact:a b&c=d", "drop-contact-a b&c=d", "/index.html?window=drop&target=contact%3Aa%20b%26c%3Dd"},
      {"contact:-._~", "drop-contact--._~", "/index.html?window=drop&target=contact%3A-._~"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drop_label(c.key), c.label) << c.key;
    EXPECT_EQ(drop_path(c.key), c.path) << c.key;
  }
  // Two keys can share a label; their pages still name their own targets.
  EXPECT_EQ(drop_label("contact:a-b"), drop_label("contact:a:b"));
  // Both labels are "drop-contact-a-b", but the targets are "contact%3Aa-b" and "contact%3Aa%3Ab".
  EXPECT_NE(drop_path("contact:a-b"), drop_path("contact:a:b"));
}

TEST(PopoverState, RecentOnlyWithinTheWindowAfterARecordedHide) {
  using namespace std::chrono_literals;
  PopoverState state;
  const auto t0 = PopoverState::Clock::now();
  // With no hide recorded, the optional is empty and the check fails whatever the time.
  EXPECT_FALSE(state.recently_hidden(350ms, t0));
  state.record_hide(t0);
  EXPECT_TRUE(state.recently_hidden(350ms, t0));
  EXPECT_TRUE(state.recently_hidden(350ms, t0 + 349ms));
  // The comparison is strictly less-than, so exactly 350ms after the hide no longer counts.
  EXPECT_FALSE(state.recently_hidden(350ms, t0 + 350ms));
}

}  // namespace
}  // namespace tarvo::shell
