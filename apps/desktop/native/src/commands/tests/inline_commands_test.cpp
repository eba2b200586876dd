// The inline commands: settings, folders, the opener, windows, transfers before the node runs.

#include "commands_fixture.hpp"

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;
using base::json::Json;

namespace {

using InlineCommandsTest = CommandsTest;

std::size_t state_events(RecordingAppHandle& app) { return app.payloads("tarvo://state").size(); }

// Each of the seven successful setting calls emits one state event, the no-op clear for "nobody"
// included, and only set_autostart reaches the shell, as "autostart true".
TEST_F(InlineCommandsTest, SettingsAreStoredSavedAndShown) {
  auto& d = *device_;
  ASSERT_TRUE(d("set_notifications", {{"enabled", false}}).ok);
  ASSERT_TRUE(d("set_autostart", {{"enabled", true}}).ok);
  ASSERT_TRUE(d("set_download_dir", {{"path", "/srv/in box"}}).ok);
  ASSERT_TRUE(d("set_contact_folder", {{"userId", "u1"}, {"path", "/srv/u1"}}).ok);
  ASSERT_TRUE(d("set_contact_folder", {{"userId", "u2"}, {"path", "/srv/u2"}}).ok);
  // A null path removes u2's entry, leaving only u1 in the saved map.
  ASSERT_TRUE(d("set_contact_folder", {{"userId", "u2"}, {"path", nullptr}}).ok);
  ASSERT_TRUE(d("set_contact_folder", {{"userId", "nobody"}}).ok);  // no entry: no error
  EXPECT_EQ(state_events(d.app()), 7u);
  EXPECT_EQ(d.app().operations(), std::vector<std::string>{"autostart true"});

  // The values are read back from disk, so this checks that they were saved as well as set.
  auto saved = Settings::load(d.engine().settings.path());
  EXPECT_FALSE(saved.notifications);
  EXPECT_TRUE(saved.autostart);
  EXPECT_EQ(saved.download_dir, "/srv/in box");
  EXPECT_EQ(saved.contact_folders, (std::map<std::string, std::string>{{"u1", "/srv/u1"}}));
  auto state = d("get_state").json;
  EXPECT_EQ(state["download_dir"], "/srv/in box");
  EXPECT_EQ(state["notifications"], false);
}

// Blank, relative, "./" and "~/" paths are refused with the path quoted in the message (the tilde
// is not expanded). A refusal changes nothing, either in the saved settings or in the events
// emitted.
TEST_F(InlineCommandsTest, FoldersMustBeAbsolute) {
  auto& d = *device_;
  ASSERT_TRUE(d("set_download_dir", {{"path", "/srv/in"}}).ok);
  ASSERT_TRUE(d("set_contact_folder", {{"userId", "u1"}, {"path", "/srv/u1"}}).ok);
  const auto events = state_events(d.app());
  for (const char* bad : {" ", "\t", "Downloads", "./in", "~/in"}) {
    auto a = d("set_download_dir", {{"path", bad}});
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_EQ(a.text(), fmt::format("the folder must be an absolute path: \"{}\"", bad));
    EXPECT_FALSE(d("set_contact_folder", {{"userId", "u1"}, {"path", bad}}).ok) << bad;
  }
  EXPECT_EQ(state_events(d.app()), events);  // nothing changed, nothing emitted
  auto saved = Settings::load(d.engine().settings.path());
  EXPECT_EQ(saved.download_dir, "/srv/in");
  EXPECT_EQ(saved.contact_folders.at("u1"), "/srv/u1");

  // Absent, null and "" clear the folder: the default applies again.
  for (Json args : {Json::object(), Json{{"path", nullptr}}, Json{{"path", ""}}}) {
    // The folder is set again first, so each clearing form is tested starting from a stored value.
    ASSERT_TRUE(d("set_download_dir", {{"path", "/srv/in"}}).ok);
    ASSERT_TRUE(d("set_download_dir", args).ok);
    // Absent, null and "" all store nullopt, which means the default folder applies again.
    EXPECT_EQ(d.engine().settings.copy().download_dir, std::nullopt) << args.dump();
  }
  // An empty path removes u1's entry, and the map ends up empty.
  ASSERT_TRUE(d("set_contact_folder", {{"userId", "u1"}, {"path", ""}}).ok);
  EXPECT_TRUE(d.engine().settings.copy().contact_folders.empty());
}

// A folder is accepted when it is writable, or when it does not exist yet but can be made. A plain
// file is "not a folder", a path below a file fails with the system's "Not a directory", and /proc
// fails with some system reason whose exact text is left open.
TEST_F(InlineCommandsTest, AFolderThatCannotTakeFilesIsRefusedWithItsReason) {
  auto& d = *device_;
  write_text(dir_ / "a-file", "x");
  fs::create_directories(dir_ / "writable");
  struct Case {
    std::string path;
    std::string error;  // "" when accepted
  };
  // No file can be made in /proc, whoever runs the test.
  std::vector<Case> cases = {
      {(dir_ / "writable").string(), ""},
      {(dir_ / "not/yet/made").string(), ""},
      {"/proc", "the folder \"/proc\" cannot take files: "},
      {(dir_ / "a-file").string(), fmt::format("\"{}\" is not a folder", (dir_ / "a-file").string())},
      {(dir_ / "a-file/below").string(), fmt::format("the folder \"{}\" cannot take files: Not a directory",
                                                      (dir_ / "a-file/below").string())},
  };
  // Root ignores permission bits, so the read-only case is only tested for other users.
  if (::geteuid() != 0) {
    // Rights that a user lacks (an administrator has them).
    fs::create_directories(dir_ / "read-only");
    // Owner read and execute only: the folder can be listed, but no file can be created in it.
    fs::permissions(dir_ / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({(dir_ / "read-only").string(),
                     fmt::format("the folder \"{}\" cannot take files: Permission denied", (dir_ / "read-only").string())});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    for (const auto& command : {std::string("set_download_dir"), std::string("set_contact_folder")}) {
      // Both commands get the same arguments; set_download_dir ignores the extra userId key.
      auto a = d(command, {{"userId", "u1"}, {"path", c.path}});
      EXPECT_EQ(a.ok, c.error.empty()) << command;
      if (!c.error.empty()) {
        // Only the prefix is compared, because the system's reason for /proc is not pinned.
        EXPECT_TRUE(a.text().starts_with(c.error)) << a.text();
      }
    }
  }
  // Only the accepted folders were stored; the last accepted one holds.
  EXPECT_EQ(d.engine().settings.copy().download_dir, (dir_ / "not/yet/made").string());
  // Checking the folder did not create the missing folders, and it left no probe file in the
  // writable one.
  EXPECT_FALSE(fs::exists(dir_ / "not"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "writable"), fs::directory_iterator()), 0);
}

// The receive folder is checked as a receive would meet it: the folder, or the one above that
// it would be made in. Null when files can be stored, else the system's reason.
TEST_F(InlineCommandsTest, CheckDownloadDirSaysWhatKeepsTheFolderFromTakingFiles) {
  auto& d = *device_;
  write_text(dir_ / "a-file", "x");
  fs::create_directories(dir_ / "writable");
  struct Case {
    std::optional<std::string> folder;  // none: the default folder under the downloads folder
    std::optional<std::string> problem;
  };
  // The read-only case names a folder that does not exist inside the read-only one, so the check
  // falls back to that parent and reports "Permission denied".
  std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {(dir_ / "writable").string(), std::nullopt},
      {(dir_ / "not/yet/made").string(), std::nullopt},
      {(dir_ / "a-file").string(), "Not a directory"},
      {(dir_ / "a-file/below").string(), "Not a directory"},
  };
  if (::geteuid() != 0) {
    fs::create_directories(dir_ / "read-only");
    fs::permissions(dir_ / "read-only", fs::perms::owner_read | fs::perms::owner_exec);
    cases.push_back({(dir_ / "read-only/in").string(), "Permission denied"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder.value_or("the default"));
    // The setting is changed directly on the engine, bypassing set_download_dir's validation, so
    // the check meets whatever value is stored.
    d.engine().settings.change([&](Settings& s) { s.download_dir = c.folder; });
    auto a = d("check_download_dir");
    ASSERT_TRUE(a.ok) << a.text();
    // The command itself always succeeds; the problem, if any, is its JSON result, a string or
    // null.
    EXPECT_EQ(a.json, c.problem ? Json(*c.problem) : Json(nullptr));
  }
  // No file can be made in /proc, whoever runs the test.
  d.engine().settings.change([](Settings& s) { s.download_dir = "/proc/Tarvo"; });
  // The folder does not exist, its parent /proc accepts no files, so some reason string comes
  // back.
  EXPECT_TRUE(d("check_download_dir").json.is_string());
  EXPECT_FALSE(fs::exists(dir_ / "not"));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "writable"), fs::directory_iterator()), 0);
}

TEST_F(InlineCommandsTest, OpenUrlOnlyHandsOverWebUrls) {
  struct Case {
    const char* url;
    bool opened;
  };
  // Past its scheme a web URL is the browser's to read.
  const Case cases[] = {{"https://example.org/a b", true}, {"http://", true},
                        {"HTTPS://example.org", false},   {"mailto:a@b.c", false},
                        {"file:///etc/passwd", false},    {"javascript:alert(1)", false},
                        {"http:/example.org", false},     {" https://example.org", false}};
  for (const auto& c : cases) {
    auto a = (*device_)("open_url", {{"url", c.url}});
    EXPECT_EQ(a.ok, c.opened) << c.url;
    if (!c.opened) {
      EXPECT_EQ(a.text(), "only http(s) urls");
    }
  }
  // Only the two accepted URLs reach the shell, recorded verbatim, with the space left unescaped.
  EXPECT_EQ(device_->app().operations(), (std::vector<std::string>{"open https://example.org/a b", "open http://"}));
}

// Folders are opened, and a symlink to a folder is opened under its own link path. Files are
// revealed, with the "/./" step removed from the path. A missing path fails with the path and the
// system's reason.
TEST_F(InlineCommandsTest, RevealPathOpensFoldersAndRevealsFiles) {
  auto& d = *device_;
  const auto folder = dir_ / "shown";
  write_text(folder / "file.txt", "x");
  fs::create_directory_symlink(folder, dir_ / "link");
  ASSERT_TRUE(d("reveal_path", {{"path", folder.string()}}).ok);
  ASSERT_TRUE(d("reveal_path", {{"path", (dir_ / "link").string()}}).ok);
  ASSERT_TRUE(d("reveal_path", {{"path", (folder / "." / "file.txt").string()}}).ok);
  auto missing = d("reveal_path", {{"path", (dir_ / "missing").string()}});
  EXPECT_FALSE(missing.ok);
  EXPECT_EQ(missing.text(), (dir_ / "missing").string() + ": No such file or directory");
  // The link is recorded as the link path rather than its target, while the file's path has lost
  // its "." segment.
  EXPECT_EQ(d.app().operations(),
            (std::vector<std::string>{"open " + folder.string(), "open " + (dir_ / "link").string(),
                                      "reveal " + (folder / "file.txt").string()}));
}

TEST_F(InlineCommandsTest, WindowsAndQuit) {
  auto& d = *device_;
  ASSERT_TRUE(d("open_target", {{"key", "device:abc"}, {"title", "Desk"}}).ok);
  ASSERT_TRUE(d("open_settings_window").ok);
  ASSERT_TRUE(d("hide_popover_window").ok);
  EXPECT_EQ(d("quit_app").json, nullptr);
  // Window commands are recorded in call order and the list ends with "exit 0" from quit_app. The
  // drop window opened by open_target is recorded separately, with its key and focus flag.
  EXPECT_EQ(d.app().operations(), (std::vector<std::string>{"hide popover", "hide popover", "show settings",
                                                             "hide popover", "exit 0"}));
  ASSERT_EQ(d.app().drop_windows().size(), 1u);
  EXPECT_EQ(d.app().drop_windows()[0].target_key, "device:abc");
  EXPECT_TRUE(d.app().drop_windows()[0].focus);

  // A window that cannot be built is the command's failure, in the shell's words.
  d.app().fail_windows("no display");
  // Both calls are made while the initializer list is built, before the loop checks either result.
  for (auto a : {d("open_target", {{"key", "device:abc"}, {"title", "Desk"}}), d("open_settings_window")}) {
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text(), "no display");
  }
}

// With no node running, listing gives an empty array and cancel or approve of a well-formed id
// answers false. Ids must be exactly 32 hex digits, in either case: 31, 33 or a 'g' give "bad id".
TEST_F(InlineCommandsTest, TransfersBeforeTheNodeRuns) {
  auto& d = *device_;
  const std::string id(32, 'a');
  EXPECT_EQ(d("list_transfers").json, base::json::OrderedJson::array());
  EXPECT_EQ(d("cancel_transfer", {{"id", id}}).json, false);
  EXPECT_EQ(d("cancel_transfer", {{"id", std::string(32, 'A')}}).json, false);
  for (const auto& bad : {std::string(31, 'a'), std::string(31, 'a') + "g", std::string(33, 'a')})
    EXPECT_EQ(d("cancel_transfer", {{"id", bad}}).text(), "bad id");
  const auto events = state_events(d.app());
  EXPECT_EQ(d("clear_finished").json, nullptr);
  // clear_finished emits a state event even when there is nothing to clear.
  EXPECT_EQ(state_events(d.app()), events + 1);
  EXPECT_EQ(d("approve_transfer", {{"id", id}, {"accept", true}}).json, false);
  EXPECT_EQ(d("restart_to_update").text(), "no update has been downloaded yet");
}

}  // namespace
