#include "platform/opener.hpp"

#include "fakes/fake_service.hpp"

#include <gtest/gtest.h>

#include <QFile>
#include <QJsonArray>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>

namespace tarvo::shell {
namespace {

namespace fs = std::filesystem;

// A folder with "pictures/a b é.txt" and a link "shortcut" to "pictures". The stand-in xdg-open
// comes first on PATH and appends what it is asked to open to one log; both are set once for the
// whole test program, since the system's handler keeps the environment it first started with.
class Opener : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    log_dir_ = new QTemporaryDir;
    ::setenv("TARVO_FAKE_XDG_OPEN_LOG", log_file().c_str(), 1);
    ::setenv("PATH", (fakes::fake_bin_dir().toStdString() + ":" + std::getenv("PATH")).c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete log_dir_;
    log_dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(dir_.isValid());
    fs::create_directory(root() / "pictures");
    std::ofstream(root() / "pictures" / "a b é.txt") << "x";
    fs::create_directory_symlink(root() / "pictures", root() / "shortcut");
    opened_before_ = opened_lines().size();
  }

  static std::string log_file() { return log_dir_->filePath("xdg-open.log").toStdString(); }
  fs::path root() const { return fs::canonical(fs::path(dir_.path().toStdString())); }
  static QString file_url(const fs::path& path) {
    return QUrl::fromLocalFile(QString::fromStdString(path.string())).toString(QUrl::FullyEncoded);
  }

  static QStringList opened_lines() {
    QFile file(QString::fromStdString(log_file()));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
  }
  // What the stand-in xdg-open was asked to open in this test, once it has run.
  QString opened() {
    EXPECT_TRUE(QTest::qWaitFor([&] { return opened_lines().size() > opened_before_; }, 10000));
    const QStringList lines = opened_lines();
    return lines.size() > opened_before_ ? lines.back() : QString();
  }

  // Reveals `item` and keeps the later answer of the file manager for answer().
  base::Result<void> reveal(const fs::path& item) {
    answer_.reset();
    return reveal_in_file_manager(item, [this](base::Result<void> shown) { answer_ = std::move(shown); });
  }
  const std::optional<base::Result<void>>& answer() {
    EXPECT_TRUE(QTest::qWaitFor([&] { return answer_.has_value(); }, 10000));
    return answer_;
  }

  static inline QTemporaryDir* log_dir_ = nullptr;
  std::optional<base::Result<void>> answer_;
  QTemporaryDir dir_;
  qsizetype opened_before_ = 0;
};

TEST_F(Opener, RevealShowsTheResolvedItemInTheFileManager) {
  auto manager = fakes::FakeService::start(fakes::file_manager_program());
  ASSERT_TRUE(manager);
  ASSERT_TRUE(reveal(root() / "shortcut" / "a b é.txt").ok());
  const auto shown = manager->wait_for("ShowItems");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->value("uris").toArray(),
            QJsonArray{file_url(root() / "pictures" / "a b é.txt")});
  EXPECT_TRUE(shown->value("uris").toArray()[0].toString().endsWith("/pictures/a%20b%20%C3%A9.txt"));
  ASSERT_TRUE(answer());
  EXPECT_TRUE(answer()->ok());
}

TEST_F(Opener, RevealOpensTheFolderWhenTheFileManagerRefuses) {
  auto manager = fakes::FakeService::start(fakes::file_manager_program(), {"--fail"});
  ASSERT_TRUE(manager);
  ASSERT_TRUE(reveal(root() / "pictures" / "a b é.txt").ok());
  EXPECT_TRUE(manager->wait_for("ShowItems"));
  EXPECT_EQ(opened(), file_url(root() / "pictures"));
  ASSERT_TRUE(answer());
  EXPECT_TRUE(answer()->ok());
}

TEST_F(Opener, RevealOpensTheFolderWithoutAFileManager) {
  ASSERT_TRUE(reveal(root() / "pictures" / "a b é.txt").ok());
  EXPECT_EQ(opened(), file_url(root() / "pictures"));
}

// The call returns before the file manager answers: a missing item is its result, the rest comes
// to the answer.
TEST_F(Opener, RevealFailuresReachTheResultOrTheAnswer) {
  const auto missing = reveal(root() / "pictures" / "gone.txt");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("cannot find"), std::string::npos);

  // Neither a file manager nor any program to open the folder with: in a process of its own,
  // which never found the stand-in.
  const fs::path item = root() / "pictures" / "a b é.txt";
  EXPECT_EXIT(
      {
        ::setenv("PATH", (root() / "pictures").c_str(), 1);
        if (!reveal(item).ok() || !answer()) std::exit(4);
        std::fprintf(stderr, "%s\n", answer()->ok() ? "ok" : answer()->error().message().c_str());
        std::exit(answer()->ok() ? 0 : 3);
      },
      testing::ExitedWithCode(3), "could not show .*a b é.txt .*, nor open its folder");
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
