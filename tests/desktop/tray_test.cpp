// The tray icon against a tray host on the session bus: a left click shows the popover at the
// icon, the next one hides it; the menu's "Quit Tarvo" ends the program; the tooltip keeps off the
// open menu.

#include "fakes/fake_service.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <string>

namespace {

// tarvo-desktop in a home of its own, its standard output collected.
class TrayProgram {
 public:
  TrayProgram() {
    QDir(home_.path()).mkpath("data/com.vantorelle.tarvo");
    QFile settings(home_.filePath("data/com.vantorelle.tarvo/settings.json"));
    if (settings.open(QIODevice::WriteOnly))
      settings.write(R"({"api_base":"http://127.0.0.1:9","relays":[],"allow_public_relays":false,"hide_notice_shown":true})");
    settings.close();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home_.path());
    env.insert("XDG_DATA_HOME", home_.filePath("data"));
    env.insert("XDG_CONFIG_HOME", home_.filePath("config"));
    env.insert("NO_COLOR", "1");
    env.insert("SPDLOG_LEVEL", "tarvo_desktop=debug,warn");
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    QObject::connect(&process, &QProcess::readyReadStandardOutput, [this] { out += process.readAllStandardOutput(); });
    process.start(TARVO_DESKTOP_BIN, {});
  }
  ~TrayProgram() {
    process.kill();
    process.waitForFinished();
  }

  QProcess process;
  QByteArray out;

 private:
  QTemporaryDir home_;
};

TEST(Tray, QuitInTheMenuEndsTheProgram) {
  auto host = tarvo::fakes::FakeService::start(tarvo::fakes::tray_host_program());
  ASSERT_TRUE(host);
  TrayProgram program;
  ASSERT_TRUE(program.process.waitForStarted());
  ASSERT_TRUE(host->wait_for("item-registered", 60000)) << program.out.toStdString();

  host->send("MenuClick No Such Entry");
  auto missing = host->wait_for("menu-clicked");
  ASSERT_TRUE(missing);
  EXPECT_EQ((*missing)["error"].toString(), "no entry of that label");
  EXPECT_EQ(program.process.state(), QProcess::Running);

  host->send("MenuClick Quit Tarvo");
  auto clicked = host->wait_for("menu-clicked");
  ASSERT_TRUE(clicked);
  EXPECT_TRUE((*clicked)["error"].isNull()) << (*clicked)["error"].toString().toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return program.process.state() == QProcess::NotRunning; }, 30000));
  EXPECT_EQ(program.process.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(program.process.exitCode(), 0);
  // The item leaves the tray with its program.
  EXPECT_TRUE(host->wait_for("item-unregistered"));
}

TEST(Tray, LeftClicksToggleThePopover) {
  auto host = tarvo::fakes::FakeService::start(tarvo::fakes::tray_host_program());
  ASSERT_TRUE(host);
  TrayProgram program;
  ASSERT_TRUE(program.process.waitForStarted());
  const QByteArray& out = program.out;

  ASSERT_TRUE(host->wait_for("item-registered", 60000)) << out.toStdString();
  host->send("Activate 640 12");
  auto clicked = host->wait_for("clicked");
  ASSERT_TRUE(clicked);
  EXPECT_TRUE(QTest::qWaitFor([&] { return out.contains("popover shown"); }, 30000)) << out.toStdString();

  // The popover is open and nothing took its focus: the next click hides it, and the one after
  // that shows it again.
  host->send("Activate 640 12");
  ASSERT_TRUE(host->wait_for("clicked"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return out.contains("popover hidden by the tray"); }, 30000)) << out.toStdString();
  host->send("Activate 640 12");
  ASSERT_TRUE(host->wait_for("clicked"));
  EXPECT_TRUE(QTest::qWaitFor([&] { return out.count("popover shown") == 2; }, 30000)) << out.toStdString();
}

// The host's tooltip over the icon, once the program has said what it is doing.
std::string host_tooltip(tarvo::fakes::FakeService& host) {
  host.send("ToolTip");
  auto tip = host.wait_for("tooltip");
  return tip && (*tip)["error"].isNull() ? (*tip)["title"].toString().toStdString() : "(none)";
}

// A host may leave its tooltip up while it opens the menu at the pointer, over "Open Tarvo": the
// item has none while its menu is open, and the status text again once it closed.
TEST(Tray, NoTooltipWhileTheMenuIsOpen) {
  auto host = tarvo::fakes::FakeService::start(tarvo::fakes::tray_host_program());
  ASSERT_TRUE(host);
  TrayProgram program;
  ASSERT_TRUE(program.process.waitForStarted());
  ASSERT_TRUE(host->wait_for("item-registered", 60000)) << program.out.toStdString();
  ASSERT_TRUE(QTest::qWaitFor([&] { return host_tooltip(*host) == "Tarvo · idle"; }, 30000));

  host->send("MenuOpen");
  auto opened = host->wait_for("menu-opened");
  ASSERT_TRUE(opened);
  EXPECT_TRUE((*opened)["error"].isNull()) << (*opened)["error"].toString().toStdString();
  EXPECT_EQ(host_tooltip(*host), "");

  host->send("MenuClose");
  auto closed = host->wait_for("menu-closed");
  ASSERT_TRUE(closed);
  EXPECT_TRUE((*closed)["error"].isNull()) << (*closed)["error"].toString().toStdString();
  EXPECT_EQ(host_tooltip(*host), "Tarvo · idle");
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
