// tarvo-desktop-headless updated from a feed served by the local directory service: it downloads
// a release signed by tarvo-release-sign, installs it over its own executable and comes back as the
// new program, on the same standard streams.

#include "headless_process.hpp"
#include "tarvo/directory/service.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

namespace fs = std::filesystem;
using namespace tarvo;
using tarvo::testing::HeadlessProcess;
using Json = HeadlessProcess::Json;
using namespace std::chrono_literals;

namespace {

// The command's standard output, and whether it ended with status 0.
std::pair<bool, std::string> run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {false, ""};
  std::array<char, 4096> buf{};
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  return {::pclose(p) == 0, out};
}

std::string shell_word(const fs::path& p) { return "'" + p.string() + "'"; }

class HeadlessUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("tarvo-headless-update-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "feed");
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "data");
    directory::ServiceOptions o;
    o.db_path = (dir_ / "directory.db").string();
    o.downloads_dir = (dir_ / "feed").string();
    auto s = directory::DirectoryService::start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().chain();
    service_ = std::move(*s);
  }
  void TearDown() override {
    if (HasFailure()) {
      std::ifstream in(dir_ / "program.err");
      std::ostringstream ss;
      ss << in.rdbuf();
      std::cerr << "--- program.err\n" << ss.str().substr(0, 20000);
    }
    service_.reset();
    fs::remove_all(dir_);
  }

  fs::path dir_;
  std::unique_ptr<directory::DirectoryService> service_;
};

TEST_F(HeadlessUpdateTest, AnInstalledUpdateStartsInPlaceOfTheOldProgram) {
  // The program runs from a copy of its own, which the update replaces; without its debugging
  // information, which would only make the package large.
  const auto exe = dir_ / "bin" / "tarvo-desktop-headless";
  ASSERT_TRUE(run(fmt::format("objcopy --strip-debug {} {}", shell_word(TARVO_DESKTOP_HEADLESS_BIN), shell_word(exe))).first);
  fs::permissions(exe, fs::perms::owner_all);
  const std::string sign = TARVO_RELEASE_SIGN_BIN;
  auto [made, key] = run(fmt::format("{} keygen {} {}", shell_word(sign), shell_word(dir_ / "release.key"),
                                     shell_word(dir_ / "release.pub")));
  ASSERT_TRUE(made);
  key.erase(key.find_last_not_of("\n") + 1);
  ASSERT_TRUE(run(fmt::format("{} sign --key {} --package {} --version 99.0.0 --out {} >/dev/null", shell_word(sign),
                              shell_word(dir_ / "release.key"), shell_word(exe), shell_word(dir_ / "feed")))
                  .first);

  std::ofstream(dir_ / "data" / "settings.json") << R"({"allow_public_relays":false,"hide_notice_shown":true})";
  HeadlessProcess program(exe.string(),
                          {"--data", (dir_ / "data").string(), "--downloads", (dir_ / "downloads").string(),
                           "--api-base", service_->base_url(), "--update-base", service_->base_url(),
                           "--update-key", key},
                          dir_ / "program.err");
  auto checked = program.call("check_for_updates");
  ASSERT_EQ(checked["json"], "99.0.0") << checked.dump();

  const auto before = program.lines_seen();
  program.send("restart_to_update");
  ASSERT_TRUE(program.wait_for([](const Json& l) { return l.contains("shell") && l["shell"] == "restart"; }, before));
  // The new program reads on where the old one stopped, freshly started: nothing downloaded.
  auto state = program.call("get_state");
  ASSERT_EQ(state["ok"], true) << state.dump();
  EXPECT_EQ(state["json"]["update_ready"], nullptr);
  EXPECT_EQ(program.finish(), 0);
}

}  // namespace
