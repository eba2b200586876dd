// check_for_updates and restart_to_update over the engine's update check, against a feed served
// by the local directory service and signed with the test's own key.

#include "commands_fixture.hpp"

#include "tarvo/desktop/engine/update_check.hpp"
#include "tarvo/desktop/update/minisign.hpp"
#include "tarvo/desktop/update/release_comment.hpp"
#include "tarvo/desktop/update/release_manifest.hpp"

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;

namespace {

// Gives the engine an updater that reads the feed from the local service. The key it trusts comes
// from a secret key generated for each test, the current version is 0.2.6, and the executable is a
// plain file under the test folder.
class UpdateCommandsTest : public CommandsTest {
 protected:
  void SetUp() override {
    CommandsTest::SetUp();
    fs::create_directories(dir_ / "installed");
    // The known content lets each test see whether an install replaced the executable.
    write_text(executable(), "old program");
    update::UpdaterConfig c;
    c.base_url = service_->base_url();
    c.public_key = update::public_key_setting(key_.public_key());
    c.current_version = "0.2.6";
    c.executable = executable();
    device_->engine().updates.configure(c);
  }

  fs::path executable() const { return dir_ / "installed" / "tarvo-desktop"; }

  // A release as the release signer makes it, unless `signed_version` names another version.
  void publish(const std::string& version, const std::string& package, const std::string& signed_bytes = {},
               std::optional<std::string> signed_version = std::nullopt) {
    // The feed folder is the service's downloads folder set in the fixture, so the package is
    // served from there.
    write_text(dir_ / "feed" / "package", package);
    // Passing signed_bytes that differ from the package produces a signature that does not match
    // the downloaded bytes.
    const auto& s = signed_bytes.empty() ? package : signed_bytes;
    // The signed comment carries the version and the size of the signed bytes; signed_version lets
    // a test sign a version other than the one the manifest names.
    auto sig = update::sign(key_, std::vector<std::uint8_t>(s.begin(), s.end()),
                            update::write_release_comment(0, "package", signed_version.value_or(version), s.size()));
    update::ReleaseManifest m;
    m.version = version;
    // The manifest lists only the current platform, with its signature in base64.
    m.platforms[std::string(update::current_platform_key())] = {
        "package", update::base64_encode(std::vector<std::uint8_t>(sig.begin(), sig.end()))};
    write_text(dir_ / "feed" / "update.json", update::write_release_manifest(m));
  }

  // restart_to_update gives no answer when it succeeds: the program restarts.
  std::optional<Answer> restart() {
    // Returns only what the reply received before dispatch_command returned; nullopt means no
    // answer came.
    std::optional<Answer> answer;
    CommandReply reply([&](bool ok, std::string json) { answer = Answer{ok, base::json::OrderedJson::parse(json)}; });
    EXPECT_TRUE(dispatch_command(device_->state, CommandCall{"restart_to_update", base::json::Json::object(), reply}));
    return answer;
  }

  base::json::OrderedJson state() { return (*device_)("get_state").json; }

  update::MinisignSecretKey key_ = update::generate_secret_key();
};

TEST_F(UpdateCommandsTest, CheckDownloadsOnceThenRestartInstalls) {
  auto& d = *device_;
  publish("0.2.6", "same program");
  // Publishing the current version 0.2.6 makes the check answer null.
  EXPECT_EQ(d("check_for_updates").json, nullptr);  // up to date

  publish("0.2.7", "new program");
  EXPECT_EQ(d("check_for_updates").json, "0.2.7");
  EXPECT_EQ(state()["update_ready"], "0.2.7");
  EXPECT_TRUE(d.app().notices().empty());  // a manual check never notifies

  // The same version again downloads nothing: without the package it still answers the version.
  fs::remove(dir_ / "feed" / "package");
  // The version already held is not downloaded again, which the deleted package shows.
  EXPECT_EQ(d("check_for_updates").json, "0.2.7");
  // A periodic check notifies.
  auto periodic = runtime().block_on(check_update(d.t.engine, false));
  ASSERT_TRUE(periodic.ok());
  // The notice names the ready version, and there is exactly one of it.
  ASSERT_EQ(d.app().notices().size(), 1u);
  EXPECT_EQ(d.app().notices()[0].title, "Update ready");
  EXPECT_EQ(d.app().notices()[0].body, "Tarvo 0.2.7 is downloaded. Click the menu bar icon, then Restart to update.");

  // A successful restart gives no answer, replaces the executable's content and records "restart"
  // last.
  EXPECT_FALSE(restart().has_value());
  EXPECT_EQ(read_text(executable()), "new program");
  EXPECT_EQ(d.app().operations().back(), "restart");
}

// Failures are shown in update_error and cleared by the next success, but a failed check never
// drops an update that is already ready.
TEST_F(UpdateCommandsTest, FailedChecksKeepWhatIsReady) {
  auto& d = *device_;
  EXPECT_FALSE(d("check_for_updates").ok);  // nothing published: 404
  EXPECT_EQ(state()["update_error"], "Release manifest request failed with status: `404`");

  publish("0.2.7", "new program");
  EXPECT_EQ(d("check_for_updates").json, "0.2.7");
  EXPECT_EQ(state()["update_error"], nullptr);

  // The package served is "newer program", but its signature covers "other program".
  publish("0.2.8", "newer program", "other program");
  auto bad = d("check_for_updates");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(bad.text(),
            "The package of 0.2.8 failed its signature check: the signature does not match the downloaded package");
  auto s = state();
  EXPECT_EQ(s["update_ready"], "0.2.7");
  EXPECT_EQ(s["update_error"], bad.text());
  EXPECT_EQ(s["update_checking"], false);
  // 0.2.7 is still the one installed.
  EXPECT_FALSE(restart().has_value());
  EXPECT_EQ(read_text(executable()), "new program");
}

// The manifest offers 9.9.9, but the signature's comment says 0.2.5, so the release is refused:
// nothing becomes ready and the executable keeps its old content.
TEST_F(UpdateCommandsTest, AnOldPackageOfferedAsNewIsNeverInstalled) {
  auto& d = *device_;
  publish("9.9.9", "older program", {}, "0.2.5");
  auto refused = d("check_for_updates");
  EXPECT_FALSE(refused.ok);
  const auto why = "The release 9.9.9 is refused: its package is signed as version 0.2.5";
  EXPECT_EQ(refused.text(), why);
  auto s = state();
  EXPECT_EQ(s["update_error"], why);
  EXPECT_EQ(s["update_ready"], nullptr);
  // Here restart does answer, refusing because nothing is held.
  EXPECT_EQ(restart()->text(), "no update has been downloaded yet");
  EXPECT_EQ(read_text(executable()), "old program");
}

// A failed install drops the held package: a second restart says nothing is downloaded, although
// update_ready still shows 0.2.7, and the next check downloads 0.2.7 again.
TEST_F(UpdateCommandsTest, AFailedInstallCanBeRetriedAfterTheNextCheck) {
  auto& d = *device_;
  publish("0.2.7", "new program");
  ASSERT_EQ(d("check_for_updates").json, "0.2.7");
  // The install cannot write beside the executable: its folder is gone.
  fs::remove_all(dir_ / "installed");
  auto failed = restart();
  ASSERT_TRUE(failed.has_value());
  EXPECT_FALSE(failed->ok);
  EXPECT_TRUE(failed->text().starts_with("installing 0.2.7: ")) << failed->text();
  EXPECT_EQ(restart()->text(), "no update has been downloaded yet");
  EXPECT_EQ(state()["update_ready"], "0.2.7");

  // No package is held any more, so the same version is downloaded again.
  fs::create_directories(dir_ / "installed");
  EXPECT_EQ(d("check_for_updates").json, "0.2.7");
  EXPECT_FALSE(restart().has_value());
  EXPECT_EQ(read_text(executable()), "new program");
}

// With notifications off, the check still returns the ready version but shows no notice.
TEST_F(UpdateCommandsTest, NoNoticeWithNotificationsOff) {
  auto& d = *device_;
  publish("0.2.7", "new program");
  ASSERT_TRUE(d("set_notifications", {{"enabled", false}}).ok);
  auto periodic = runtime().block_on(check_update(d.t.engine, false));
  ASSERT_TRUE(periodic.ok());
  EXPECT_EQ(*periodic, "0.2.7");
  EXPECT_TRUE(d.app().notices().empty());
}

}  // namespace
