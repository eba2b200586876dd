/*
 * Tests for the autostart entry and for the quoting of its Exec argument. Each fixture test points
 * XDG_CONFIG_HOME at its own temporary folder through a ScopedEnv, which puts the variable back
 * afterwards. The tests then drive set_autostart and read the entry it leaves under "autostart".
 */
#include "platform/autostart.hpp"
#include "platform/desktop_entry.hpp"

#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <fstream>
#include <sstream>

namespace tarvo::shell {
namespace {

namespace fs = std::filesystem;

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class Autostart : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    // Entries therefore land under root()/autostart rather than in the user's real config folder.
    env_.set("XDG_CONFIG_HOME", root().string());
  }
  fs::path root() const { return fs::path(dir_.path().toStdString()); }

  QTemporaryDir dir_;
  testing_env::ScopedEnv env_;
};

TEST_F(Autostart, EntryWrittenWithTheProgramAndHiddenThenRemoved) {
  const fs::path entry = root() / "autostart" / "com.vantorelle.tarvo.desktop";
  ASSERT_TRUE(set_autostart(true, "/opt/Tarvo Apps/tarvo-desktop").ok());
  EXPECT_EQ(read_file(entry),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Version=1.5\n"
            "Name=Tarvo\n"
            "Comment=Send files device to device\n"
            "Exec=\"/opt/Tarvo Apps/tarvo-desktop\" --hidden\n"
            "Icon=com.vantorelle.tarvo\n"
            "Terminal=false\n");
  // Enabling again rewrites the entry for the program as it is now.
  ASSERT_TRUE(set_autostart(true, "/usr/bin/tarvo-desktop").ok());
  EXPECT_NE(read_file(entry).find("Exec=\"/usr/bin/tarvo-desktop\" --hidden\n"), std::string::npos);
  // Exactly one file remains: the second enable replaced the entry instead of adding another
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(entry.parent_path()), fs::directory_iterator()), 1);

  ASSERT_TRUE(set_autostart(false, "/usr/bin/tarvo-desktop").ok());
  EXPECT_FALSE(fs::exists(entry));
  // Disabling when no entry exists is still a success.
  EXPECT_TRUE(set_autostart(false, "/usr/bin/tarvo-desktop").ok());
}

TEST_F(Autostart, RelativeConfigHomeIgnoredForHome) {
  // A relative XDG_CONFIG_HOME is not used; the entry goes under HOME/.config instead.
  env_.set("XDG_CONFIG_HOME", "relative/config");
  env_.set("HOME", (root() / "home").string());
  ASSERT_TRUE(set_autostart(true, "/usr/bin/tarvo-desktop").ok());
  EXPECT_TRUE(fs::exists(root() / "home" / ".config" / "autostart" / "com.vantorelle.tarvo.desktop"));
}

TEST_F(Autostart, FailureCarriesTheReason) {
  // The autostart folder's place is taken by a file.
  std::ofstream(root() / "autostart") << "x";
  const auto written = set_autostart(true, "/usr/bin/tarvo-desktop");
  ASSERT_FALSE(written.ok());
  EXPECT_NE(written.error().message().find("could not create"), std::string::npos)
      << written.error().message();
  EXPECT_FALSE(set_autostart(true, "tarvo-desktop").ok());  // not absolute
}

TEST(DesktopExecArgument, QuotedAndEscapedAsLaunchersRead) {
  // Each pair is a program path and the Exec text expected for it. The path is wrapped in double
  // quotes, and % is doubled ("/x/100%" gives "/x/100%%"). Quote, dollar, backtick and backslash
  // are escaped with a doubled backslash. Shell characters such as ; & | pass unchanged inside the
  // quotes, and a real newline or tab becomes the two-character escape.
  const std::pair<const char*, const char*> cases[] = {
      {"/usr/bin/tarvo", R"("/usr/bin/tarvo")"},
      {"/opt/My Apps/tarvo", R"("/opt/My Apps/tarvo")"},
      {R"(/x/a"b)", R"("/x/a\\"b")"},
      {"/x/$HOME/`id`", R"("/x/\\$HOME/\\`id\\`")"},
      {R"(/x/a\b)", R"("/x/a\\\\b")"},
      {"/x/100%", R"("/x/100%%")"},
      {"/x/it's;&|<>~*?#()", R"x("/x/it's;&|<>~*?#()")x"},
      {"/x/new\nline\ttab", R"("/x/new\nline\ttab")"},
  };
  for (const auto& [argument, expected] : cases) {
    EXPECT_EQ(desktop_exec_argument(argument), expected) << argument;
  }
}

}  // namespace
}  // namespace tarvo::shell
