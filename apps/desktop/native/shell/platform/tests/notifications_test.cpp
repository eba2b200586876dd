#include "platform/notifications.hpp"
#include "platform/tray_icons.hpp"

#include "fakes/fake_service.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QTemporaryDir>
#include <QUrl>

namespace tarvo::shell {
namespace {

struct Case {
  const char* name;
  QStringList server_arguments;
  QString expected_body;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

// Data and cache folders of the test's own: whether the program's icon is installed is up to it.
class IconFolders {
 public:
  IconFolders() {
    env_.set("XDG_DATA_HOME", dir_.filePath("data").toStdString());
    env_.set("XDG_DATA_DIRS", dir_.filePath("system").toStdString());
    env_.set("XDG_CACHE_HOME", dir_.filePath("cache").toStdString());
  }
  QString path(const QString& relative) const { return dir_.filePath(relative); }
  void install(const QString& relative) const {
    QDir().mkpath(QFileInfo(path(relative)).path());
    QImage(48, 48, QImage::Format_ARGB32).save(path(relative), "PNG");
  }

 private:
  QTemporaryDir dir_;
  testing_env::ScopedEnv env_;
};

class Notifications : public testing::TestWithParam<Case> {
 protected:
  IconFolders folders_;
};

// Names and file names come from other people: a server that reads the body as markup must get
// them escaped, one that shows plain text must get them as they are. The summary is plain text to
// every server and goes unchanged.
TEST_P(Notifications, BodyEscapedOnlyForAMarkupServer) {
  auto server = fakes::FakeService::start(fakes::notifications_program(), GetParam().server_arguments);
  ASSERT_TRUE(server);
  folders_.install("system/icons/hicolor/48x48/apps/com.vantorelle.tarvo.png");
  DesktopNotifier notifier("Tarvo", "com.vantorelle.tarvo");
  notifier.notify("Incoming <files> & more", "Ana <b>&amp;</b> > wants to send you x&y.txt");

  const auto shown = server->wait_for("notify");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->value("app_name").toString(), "Tarvo");
  EXPECT_EQ(shown->value("app_icon").toString(), "com.vantorelle.tarvo");
  EXPECT_EQ(shown->value("replaces_id").toInt(), 0);
  EXPECT_EQ(shown->value("expire_timeout").toInt(), -1);
  EXPECT_EQ(shown->value("summary").toString(), "Incoming <files> & more");
  EXPECT_EQ(shown->value("body").toString(), GetParam().expected_body);
}

INSTANTIATE_TEST_SUITE_P(
    Servers, Notifications,
    testing::Values(
        Case{"markup", {}, "Ana &lt;b&gt;&amp;amp;&lt;/b&gt; &gt; wants to send you x&amp;y.txt"},
        Case{"plain", {"--no-body-markup"}, "Ana <b>&amp;</b> > wants to send you x&y.txt"}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// A server finds an installed icon by its name; a program that runs where its icon is not
// installed names a file of it instead, so that the bubble's icon is never empty.
TEST(NotificationIcon, TheInstalledNameElseADrawnFile) {
  const QString name = "com.vantorelle.tarvo";
  for (const char* installed : {"data/icons/hicolor/256x256/apps/com.vantorelle.tarvo.png",
                                "system/icons/hicolor/scalable/apps/com.vantorelle.tarvo.svg",
                                "system/pixmaps/com.vantorelle.tarvo.png"}) {
    SCOPED_TRACE(installed);
    IconFolders folders;
    folders.install(installed);
    EXPECT_EQ(notification_icon(name), name);
  }

  IconFolders folders;
  folders.install("system/icons/hicolor/48x48/apps/another.program.png");
  const QString icon = notification_icon(name);
  const QUrl url(icon);
  ASSERT_TRUE(url.isLocalFile()) << icon.toStdString();
  EXPECT_EQ(url.toLocalFile(), folders.path("cache/com.vantorelle.tarvo/com.vantorelle.tarvo.png"));
  const QImage drawn(url.toLocalFile());
  EXPECT_EQ(drawn.size(), QSize(64, 64));
  EXPECT_EQ(drawn.pixel(32, 32), app_icon_image(64).pixel(32, 32));
  // The next notification names the same file.
  EXPECT_EQ(notification_icon(name), icon);
}

}  // namespace
}  // namespace tarvo::shell
