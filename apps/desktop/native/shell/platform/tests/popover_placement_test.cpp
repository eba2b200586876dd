#include "platform/popover_placement.hpp"

#include <gtest/gtest.h>

namespace tarvo::shell {
namespace {

struct Case {
  const char* name;
  QRect tray;
  QPoint cursor;
  QRect available;
  QPoint expected;
  NubSide nub;
  int nub_offset;
};

// A 300 x 500 popover on a 1280 x 800 screen with its panel at each edge; an empty tray rectangle
// is what StatusNotifierItem trays report, so the pointer decides. The nub faces the icon and
// lies where the icon's centre is, also where the popover is pushed back inside the screen.
const QSize kPopover(300, 500);
const Case kCases[] = {
    {"bottom panel: above the icon", {600, 775, 22, 22}, {}, {0, 0, 1280, 770}, {461, 270}, NubSide::bottom, 150},
    {"bottom panel, right corner: kept on screen", {1250, 775, 22, 22}, {}, {0, 0, 1280, 770},
     {980, 270}, NubSide::bottom, 281},
    {"top panel: below it", {600, 4, 22, 22}, {}, {0, 30, 1280, 770}, {461, 30}, NubSide::top, 150},
    {"top panel, left corner", {2, 4, 22, 22}, {}, {0, 30, 1280, 770}, {0, 30}, NubSide::top, 13},
    {"left panel: beside it", {12, 760, 24, 24}, {}, {48, 0, 1232, 800}, {48, 300}, NubSide::left, 472},
    {"right panel: beside it", {1244, 20, 24, 24}, {}, {0, 0, 1232, 800}, {932, 0}, NubSide::right, 32},
    {"no rectangle, pointer bottom right", {}, {1270, 790}, {0, 0, 1280, 800}, {980, 290}, NubSide::bottom, 290},
    {"no rectangle, pointer top left", {}, {5, 5}, {0, 0, 1280, 800}, {0, 6}, NubSide::top, 5},
    {"no rectangle, pointer in a bottom panel", {0, 0, 0, 0}, {640, 790}, {0, 0, 1280, 770},
     {490, 270}, NubSide::bottom, 150},
    {"second screen to the right", {3000, 1055, 22, 22}, {}, {1280, 0, 1920, 1050}, {2861, 550},
     NubSide::bottom, 150},
    {"screen lower than the popover: its top stays visible", {400, 405, 20, 20}, {},
     {0, 0, 800, 400}, {260, 0}, NubSide::bottom, 150},
};

TEST(PopoverPlacement, AtEachScreenEdgeInsideTheAvailableAreaFacingTheIcon) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const PopoverPlacement at = place_popover(c.tray, c.cursor, kPopover, c.available);
    EXPECT_EQ(at.position, c.expected);
    EXPECT_EQ(nub_side_name(at.nub), std::string(nub_side_name(c.nub)));
    EXPECT_EQ(at.nub_offset, c.nub_offset);
    if (c.available.height() >= kPopover.height()) {
      EXPECT_TRUE(c.available.contains(QRect(at.position, kPopover)));
    }
  }
}

}  // namespace
}  // namespace tarvo::shell
