#include "platform/opener.hpp"

#include "fakes/fake_service.hpp"
#include "scoped_env.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <fstream>

namespace tarvo::shell {
namespace {

namespace fs = std::filesystem;

// A folder with "pictures/a b é.txt" and a link "shortcut" to "pictures"; the stand-in xdg-open
// first on PATH, writing what it is asked to open into a log.
class Opener : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    fs::create_directory(root() / "pictures");
    std::ofstream(root() / "pictures" / "a b é.txt") << "x";
    fs::create_directory_symlink(root() / "pictures", root() / "shortcut");
    log_ = root() / "xdg-open.log";
    env_.set("TARVO_FAKE_XDG_OPEN_LOG", log_.string());
    env_.set("PATH", fakes::fake_bin_dir().toStdString() + ":" + std::getenv("PATH"));
  }

  fs::path root() const { return fs::canonical(fs::path(dir_.path().toStdString())); }
  static QString file_url(const fs::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded);
  }

  // What the stand-in xdg-open was asked to open, once it has run.
  QString opened() {
    const QString log = QString::fromStdString(log_.string());
    EXPECT_TRUE(QTest::qWaitFor([&] { return QFile::exists(log); }, 10000));
    QFile file(log);
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).trimmed();
  }

  QTemporaryDir dir_;
  fs::path log_;
  testing_env::ScopedEnv env_;
};

TEST_F(Opener, RevealShowsTheResolvedItemInTheFileManager) {
  auto manager = fakes::FakeService::start(fakes::file_manager_program());
  ASSERT_TRUE(manager);
  ASSERT_TRUE(reveal_in_file_manager(root() / "shortcut" / "a b é.txt").ok());
  const auto shown = manager->wait_for("ShowItems");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->value("uris").toArray(),
            QJsonArray{file_url(root() / "pictures" / "a b é.txt")});
  EXPECT_TRUE(shown->value("uris").toArray()[0].toString().endsWith("/pictures/a%20b%20%C3%A9.txt"));
}

TEST_F(Opener, RevealOpensTheFolderWhenTheFileManagerRefuses) {
  auto manager = fakes::FakeService::start(fakes::file_manager_program(), {"--fail"});
  ASSERT_TRUE(manager);
  ASSERT_TRUE(reveal_in_file_manager(root() / "pictures" / "a b é.txt").ok());
  EXPECT_TRUE(manager->wait_for("ShowItems"));
  EXPECT_EQ(opened(), file_url(root() / "pictures"));
}

TEST_F(Opener, RevealOpensTheFolderWithoutAFileManager) {
  ASSERT_TRUE(reveal_in_file_manager(root() / "pictures" / "a b é.txt").ok());
  EXPECT_EQ(opened(), file_url(root() / "pictures"));
}

TEST_F(Opener, RevealFailuresReachTheResult) {
  const auto missing = reveal_in_file_manager(root() / "pictures" / "gone.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("cannot find"), std::string::npos);

  // Neither a file manager nor any program to open the folder with.
  env_.set("PATH", (root() / "pictures").string());
  const auto unopened = reveal_in_file_manager(root() / "pictures" / "a b é.txt");
  ASSERT_FALSE(unopened.ok());
  EXPECT_NE(unopened.error().message().find("nor open its folder"), std::string::npos)
      << unopened.error().message();
}

TEST_F(Opener, UrlsAndPathsGoToTheSystemHandler) {
  ASSERT_TRUE(open_with_system("https://example.com/a b?q=1").ok());
  EXPECT_EQ(opened(), "https://example.com/a%20b?q=1");
}

TEST_F(Opener, FolderOpensAsAFileUrl) {
  ASSERT_TRUE(open_with_system((root() / "shortcut").string()).ok());
  EXPECT_EQ(opened(), file_url(root() / "shortcut"));
}

TEST_F(Opener, MissingPathFails) {
  const auto opened_missing = open_with_system((root() / "nothing here").string());
  ASSERT_FALSE(opened_missing.ok());
  EXPECT_NE(opened_missing.error().message().find("does not exist"), std::string::npos);
}

}  // namespace
}  // namespace tarvo::shell
