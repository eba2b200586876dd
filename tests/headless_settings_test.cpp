// The desktop program without a window ended while it saves its settings: the save finishes
// first, and what an earlier run left unfinished is cleared at the next start.

#include "file_watch.hpp"
#include "headless_process.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;
using tarvo::testing::FileWatch;
using tarvo::testing::HeadlessProcess;
using Json = HeadlessProcess::Json;
using namespace std::chrono_literals;

namespace {

std::string read_text(const fs::path& p) {
  std::ifstream in(p);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool is_notice(const Json& line) { return line.value("shell", "") == "notify"; }

// The one-time tray notice is saved as shown when the node first starts; the program's input
// ends the moment that save begins writing.
TEST(HeadlessSettings, AnEndDuringASaveLetsItFinishAndALeftoverIsClearedAtStart) {
  const auto dir =
      fs::temp_directory_path() / ("tarvo-headless-settings-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  const auto data = dir / "data";
  const std::vector<std::string> args{"--data",      data.string(),
                                      "--downloads", (dir / "downloads").string(),
                                      "--api-base",  "http://127.0.0.1:9"};
  // A save on a fast disk may finish before the end reaches it: a few fresh starts.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    fs::remove_all(data);
    fs::create_directories(data);
    std::ofstream(data / "settings.json") << R"({"allow_public_relays":false})";
    {
      FileWatch saving(data, "settings.json.tmp");
      HeadlessProcess p(TARVO_DESKTOP_HEADLESS_BIN, args, dir / "first.err");
      ASSERT_TRUE(saving.wait(60s)) << read_text(dir / "first.err");
      EXPECT_EQ(p.finish(), 0);
    }
    EXPECT_FALSE(fs::exists(data / "settings.json.tmp"));
    EXPECT_EQ(Json::parse(read_text(data / "settings.json")).value("hide_notice_shown", false),
              true);
  }

  // A save cut off by a crash leaves its temporary file; the next start removes it and keeps
  // the settings, so the notice is not shown again.
  std::ofstream(data / "settings.json.tmp") << R"({"hide_notice_sh)";
  HeadlessProcess again(TARVO_DESKTOP_HEADLESS_BIN, args, dir / "second.err");
  auto ready = again.wait_for([](const Json& l) {
    return l.value("event", "") == "tarvo://state" && l["payload"].value("node_ready", false);
  });
  ASSERT_TRUE(ready) << read_text(dir / "second.err");
  EXPECT_FALSE(fs::exists(data / "settings.json.tmp"));
  EXPECT_EQ(again.finish(), 0);
  EXPECT_FALSE(again.wait_for(is_notice, 0, 0s));
  EXPECT_EQ(Json::parse(read_text(data / "settings.json")).value("hide_notice_shown", false), true);
  fs::remove_all(dir);
}

}  // namespace
