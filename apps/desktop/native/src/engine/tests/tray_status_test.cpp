/*
 * Checks the tray text: how byte sizes are printed, and the status line built from live transfers
 * and their per-direction speeds. It also checks that an unchanged status is written once per
 * debounce interval, and that the hide notice is shown once ever, its shown flag persisted in the
 * settings.
 */
#include "tarvo/desktop/engine/tray_status.hpp"
#include "engine/size_text.hpp"
#include "tarvo/desktop/testing/engine_fixture.hpp"

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;
using core::Direction;
using core::TransferStatus;

namespace {

// A snapshot with only direction, status and speed set, which is all the status line looks at.
core::TransferSnapshot transfer(Direction direction, TransferStatus status, std::uint64_t speed) {
  core::TransferSnapshot s;
  s.direction = direction;
  s.status = std::move(status);
  s.speed_bps = speed;
  return s;
}

}  // namespace

TEST(SizeText, ScalesByPowersOf1024) {
  // Exact multiples print without decimals and others with two: 1152 is 1.125 KiB, printed "1.12".
  // 1048575 is one byte short of a MiB, so it stays in KiB as "1024.00".
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1 KiB"},
      {1152, "1.12 KiB"},   {1536, "1.50 KiB"},       {1048575, "1024.00 KiB"},
      {1048576, "1 MiB"},   {1572864, "1.50 MiB"},    {1ull << 60, "1 EiB"},
      {3ull << 40, "3 TiB"}, {UINT64_MAX, "16 EiB"},
  };
  for (auto [bytes, text] : cases) EXPECT_EQ(size_text(bytes), text) << bytes;
}

TEST(TrayStatus, TextForTheLiveTransfers) {
  const auto send = Direction::send, receive = Direction::receive;
  struct Case {
    std::vector<core::TransferSnapshot> transfers;
    TrayStatus expected;
  };
  const Case cases[] = {
      {{}, {"Tarvo · idle", false}},
      {{transfer(send, TransferStatus::completed(), 0), transfer(receive, TransferStatus::failed("x"), 0),
        transfer(send, TransferStatus::cancelled(), 0)},
       {"Tarvo · idle", false}},
      {{transfer(send, TransferStatus::connecting(), 0)}, {"Tarvo · 1 active · 1 transfer", true}},
      {{transfer(send, TransferStatus::preparing(), 0),
        transfer(receive, TransferStatus::waiting_for_peer("gone"), 0)},
       {"Tarvo · 2 active · 2 transfers", true}},
      {{transfer(send, TransferStatus::active(), 1536), transfer(receive, TransferStatus::active(), 0)},
       {"Tarvo · 2 active · ↑ 1.50 KiB/s", true}},
      {{transfer(send, TransferStatus::active(), 2048), transfer(receive, TransferStatus::active(), 1048575),
        transfer(receive, TransferStatus::completed(), 99)},
       {"Tarvo · 2 active · ↑ 2 KiB/s  ↓ 1024.00 KiB/s", true}},
      {{transfer(receive, TransferStatus::active(), 1000), transfer(receive, TransferStatus::active(), 24)},
       {"Tarvo · 2 active · ↓ 1 KiB/s", true}},
  };
  for (const auto& c : cases) EXPECT_EQ(tray_status_for(c.transfers), c.expected);
}

TEST(TrayStatus, AnUnchangedTextIsWrittenOncePerDebounce) {
  TempDir dir;
  // A zero debounce lets both identical writes through. One hour suppresses the second.
  for (auto debounce : {base::Clock::duration::zero(), base::Clock::duration(std::chrono::hours(1))}) {
    Timings timings;
    timings.tray_debounce = debounce;
    auto t = make_engine(dir / "data", timings);
    ASSERT_TRUE(t.engine);
    update_tray_status(*t.engine);
    update_tray_status(*t.engine);
    auto trays = t.app->trays();
    ASSERT_EQ(trays.size(), debounce == base::Clock::duration::zero() ? 2u : 1u);
    EXPECT_EQ(trays[0].text, "Tarvo · idle");
    EXPECT_FALSE(trays[0].busy);
  }
}

TEST(TrayStatus, HideNoticeShowsOnceEverEvenWithNotificationsOff) {
  TempDir dir;
  write_text(dir / "data/settings.json", R"({"notifications":false})");
  {
    auto t = make_engine(dir / "data");
    ASSERT_TRUE(t.engine);
    // Notifications are off in the file, yet the notice shows. The second call adds nothing.
    show_hide_notice(*t.engine);
    show_hide_notice(*t.engine);
    auto notices = t.app->notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].title, "Tarvo is in your menu bar");
    EXPECT_EQ(notices[0].body,
              "Click the boat in the system tray to send files. It keeps receiving in the background.");
    EXPECT_TRUE(Settings::load(t.engine->settings.path()).hide_notice_shown);
  }
  auto next_start = make_engine(dir / "data");
  ASSERT_TRUE(next_start.engine);
  // The shown flag was saved, so a new engine on the same folder shows no notice.
  show_hide_notice(*next_start.engine);
  EXPECT_TRUE(next_start.app->notices().empty());
}
