// The tray icon against a tray host on the session bus: a left click shows the popover at the
// icon, the next one hides it.

#include "fakes/fake_service.hpp"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

TEST(Tray, LeftClicksToggleThePopover) {
  auto host = tarvo::fakes::FakeService::start(tarvo::fakes::tray_host_program());
  ASSERT_TRUE(host);

  QTemporaryDir home;
  ASSERT_TRUE(home.isValid());
  QDir(home.path()).mkpath("data/com.vantorelle.tarvo");
  QFile settings(home.filePath("data/com.vantorelle.tarvo/settings.json"));
  ASSERT_TRUE(settings.open(QIODevice::WriteOnly));
  settings.write(R"({"api_base":"http://127.0.0.1:9","relays":[],"allow_public_relays":false,"hide_notice_shown":true})");
  settings.close();

  QProcess program;
  auto env = QProcessEnvironment::systemEnvironment();
  env.insert("HOME", home.path());
  env.insert("XDG_DATA_HOME", home.filePath("data"));
  env.insert("XDG_CONFIG_HOME", home.filePath("config"));
  env.insert("NO_COLOR", "1");
  env.insert("SPDLOG_LEVEL", "tarvo_desktop=debug,warn");
  program.setProcessEnvironment(env);
  program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  QByteArray out;
  QObject::connect(&program, &QProcess::readyReadStandardOutput, [&] { out += program.readAllStandardOutput(); });
  program.start(TARVO_DESKTOP_BIN, {});
  ASSERT_TRUE(program.waitForStarted());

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

  program.kill();
  program.waitForFinished();
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  QCoreApplication app(argc, argv);
  return RUN_ALL_TESTS();
}
