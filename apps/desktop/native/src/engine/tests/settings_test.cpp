/*
 * Checks how settings go to and from disk. Saving writes the keys in a fixed order, by way of a
 * sibling ".tmp" file, with owner-only permissions. Loading fills in defaults, skips unknown keys,
 * drops relative receive folders, and moves an unreadable file aside instead of overwriting it.
 * The tests also cover where api_base comes from, concurrent saves through the engine, and how the
 * device name, the Downloads folder and the app data folder are derived from the environment and
 * the user-dirs file.
 */
#include "tarvo/desktop/engine/settings.hpp"
#include "tarvo/desktop/engine/platform_dirs.hpp"
#include "tarvo/desktop/testing/engine_fixture.hpp"

#include <sys/stat.h>

#include <thread>

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;

namespace {

// Every field differs from its default. The values include an escaped quote, an apostrophe, a
// non-ASCII path and a relay text that is no URL, so the round trip also proves these are stored
// verbatim.
Settings every_key_set() {
  Settings s;
  s.api_base = "https://dir.example.net/";
  s.token = "tok";
  s.user = core::UserInfo{"u1", "ann@example.org", "Ann \"A\"", true};
  s.device_id = "dev";
  s.device_name = "Ann's laptop";
  s.download_dir = "/srv/in";
  s.contact_folders = {{"u2", "/srv/u2"}, {"u3", "/srv/ü"}};
  s.auto_accept = {"u2", "u4"};
  s.autostart = true;
  s.relays = {"https://relay.example.org/", "not a url"};
  s.allow_public_relays = false;
  s.notifications = false;
  s.hide_notice_shown = true;
  return s;
}

}  // namespace

TEST(Settings, SavedFileHoldsEveryKeyInOrderAndReadsBack) {
  ScopedEnv env;
  // Pinning the variable makes the api_base that the defaults write predictable.
  env.set("TARVO_API_BASE", "http://127.0.0.1:9");
  TempDir dir;
  // The "nested" folder does not exist yet, so saving must create the parent folders.
  auto path = dir / "nested/settings.json";

  ASSERT_TRUE(Settings::defaults().save(path).ok());
  EXPECT_EQ(read_text(path), R"({
  "api_base": "http://127.0.0.1:9",
  "token": null,
  "user": null,
  "device_id": null,
  "device_name": null,
  "download_dir": null,
  "contact_folders": {},
  "auto_accept": [],
  "autostart": false,
  "relays": [],
  "allow_public_relays": true,
  "notifications": true,
  "hide_notice_shown": false
})");

  auto full = every_key_set();
  ASSERT_TRUE(full.save(path).ok());
  EXPECT_EQ(Settings::load(path), full);
  // A successful save leaves no ".tmp" or ".bad" sibling behind.
  EXPECT_FALSE(fs::exists(dir / "nested/settings.json.tmp"));
  EXPECT_FALSE(fs::exists(dir / "nested/settings.json.bad"));
}

TEST(Settings, MissingKeysTakeDefaultsAndUnknownKeysAreSkipped) {
  ScopedEnv env;
  env.set("TARVO_API_BASE", "http://from-env");
  // The unknown key "extra" appears twice and is still accepted. The same duplication for a known
  // key such as api_base is a failure in the unreadable cases below.
  auto only_token = parse_settings(R"({"token":"t","extra":{"any":[1,null]},"extra":2})");
  ASSERT_TRUE(only_token.ok()) << only_token.error().chain();
  Settings expected = Settings::defaults();
  expected.token = "t";
  EXPECT_EQ(*only_token, expected);
  // With no api_base in the file, parsing takes the environment's value.
  EXPECT_EQ(only_token->api_base, "http://from-env");

  // Null is accepted for the optional token and user. A null autostart is rejected, as the
  // unreadable cases show.
  auto nulls = parse_settings(R"( {"token":null,"user":null,"autostart":true} )");
  ASSERT_TRUE(nulls.ok()) << nulls.error().chain();
  EXPECT_FALSE(nulls->token);
  EXPECT_TRUE(nulls->autostart);

  auto user = parse_settings(R"({"user":{"id":"u","email":"e","name":"n"}})");
  ASSERT_TRUE(user.ok()) << user.error().chain();
  // A user without is_admin reads as false. A user without an email fails instead.
  EXPECT_EQ(user->user, (core::UserInfo{"u", "e", "n", false}));
}

TEST(Settings, ApiBaseComesFromTheFileThenTheEnvironmentThenTheBuiltInAddress) {
  ScopedEnv env;
  env.set("TARVO_API_BASE", std::nullopt);
  EXPECT_EQ(Settings::defaults().api_base, built_in_api_base());
  EXPECT_TRUE(built_in_api_base().starts_with("https://"));
  // An empty variable still counts as set: it gives an empty api_base rather than the built-in
  // address.
  env.set("TARVO_API_BASE", "");
  EXPECT_EQ(Settings::defaults().api_base, "");
  EXPECT_EQ(parse_settings("{}")->api_base, "");
  // A value from the file is kept exactly, double slash and all.
  EXPECT_EQ(parse_settings(R"({"api_base":"http://file//"})")->api_base, "http://file//");
}

TEST(Settings, AnUnreadableFileIsKeptAsideAndNeverOverwritten) {
  ScopedEnv env;
  env.set("TARVO_API_BASE", "http://env");
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"empty", ""},
      {"white space", "  \n"},
      {"comma after the brace", R"({"token":"t"},)"},
      {"null autostart", R"({"autostart":null})"},
      {"string notifications", R"({"notifications":"yes"})"},
      {"api_base twice", R"({"api_base":"a","api_base":"b"})"},
      {"user without email", R"({"user":{"id":"u","name":"n"}})"},
      {"contact folder not a text", R"({"contact_folders":{"u":1}})"},
      {"not UTF-8", "{\"token\":\"\xff\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every one of these texts fails to parse, including empty text, trailing characters, wrong
    // types and invalid UTF-8.
    EXPECT_FALSE(parse_settings(c.text).ok());
    TempDir dir;
    auto path = dir / "settings.json";
    write_text(path, c.text);
    // Loading falls back to the defaults and renames the file to "settings.json.bad", so the
    // original path no longer exists.
    EXPECT_EQ(Settings::load(path), Settings::defaults());
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(read_text(dir / "settings.json.bad"), c.text);

    // A later save writes a new file and leaves the kept one alone.
    ASSERT_TRUE(Settings::defaults().save(path).ok());
    EXPECT_EQ(read_text(dir / "settings.json.bad"), c.text);
  }

  // Files that go bad again and again are each kept, under the next free number.
  TempDir again;
  // Each failed load moves the file aside again: the first keeps ".bad" and later ones take
  // ".bad.1", ".bad.2".
  for (const char* text : {"first", "second", "third"}) {
    write_text(again / "settings.json", text);
    EXPECT_EQ(Settings::load(again / "settings.json"), Settings::defaults());
  }
  EXPECT_EQ(read_text(again / "settings.json.bad"), "first");
  EXPECT_EQ(read_text(again / "settings.json.bad.1"), "second");
  EXPECT_EQ(read_text(again / "settings.json.bad.2"), "third");

  TempDir missing;
  // A missing file is no failure, so nothing is set aside.
  EXPECT_EQ(Settings::load(missing / "settings.json"), Settings::defaults());
  EXPECT_FALSE(fs::exists(missing / "settings.json.bad"));
}

TEST(Settings, ARelativeReceiveFolderInTheFileCountsAsUnset) {
  TempDir dir;
  auto path = dir / "settings.json";
  // "rel/in", "u2/in" and "" are not absolute, so loading drops them while the token and "/srv/u1"
  // stay.
  write_text(path, R"({"token":"t","download_dir":"rel/in",)"
                   R"("contact_folders":{"u1":"/srv/u1","u2":"u2/in","u3":""}})");
  auto s = Settings::load(path);
  EXPECT_EQ(s.token, "t");
  EXPECT_FALSE(s.download_dir);
  EXPECT_EQ(s.contact_folders, (std::map<std::string, std::string>{{"u1", "/srv/u1"}}));
  // With download_dir unset, the receive folder falls back to "Tarvo" inside the given Downloads
  // folder.
  EXPECT_EQ(effective_download_dir(s, "/home/a/Downloads"), "/home/a/Downloads/Tarvo");
  // The file itself is no failure: nothing is kept aside.
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(fs::exists(dir / "settings.json.bad"));
}

TEST(Settings, SavesArePrivateAndReportAFailedWrite) {
  TempDir dir;
  auto path = dir / "settings.json";
  // A temporary file left by an older save, readable by everybody.
  write_text(dir / "settings.json.tmp", "old");
  ::chmod((dir / "settings.json.tmp").c_str(), 0644);
  ASSERT_TRUE(every_key_set().save(path).ok());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the owner's read and write bits may remain.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A directory at the temporary path makes the write fail. The error chain starts with "writing
  // settings: " and the earlier file is left intact.
  fs::create_directories(dir / "settings.json.tmp");
  auto failed = Settings::defaults().save(path);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().chain().starts_with("writing settings: ")) << failed.error().chain();
  EXPECT_EQ(Settings::load(path), every_key_set());
}

// Six threads each add and save ten relays, so the file must end with all 60 and match the
// in-memory settings. A save that wrote an older copy last would lose entries.
TEST(Settings, OverlappingSavesEndWithTheLatestChange) {
  TempDir dir;
  auto t = make_engine(dir / "data");
  ASSERT_TRUE(t.engine);
  auto& engine = *t.engine;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i)
    threads.emplace_back([&engine, i] {
      for (int n = 0; n < 10; ++n) {
        engine.settings.change(
            [&](Settings& s) { s.relays.push_back(fmt::format("{}-{}", i, n)); });
        engine.settings.save();
      }
    });
  for (auto& th : threads) th.join();
  auto on_disk = Settings::load(engine.settings.path());
  EXPECT_EQ(on_disk.relays.size(), 60u);
  EXPECT_EQ(on_disk, engine.settings.copy());
}

TEST(Settings, DeviceNameFromTheSettingsOrTheHost) {
  ScopedEnv env;
  Settings named;
  named.device_name = "Chosen";
  EXPECT_EQ(effective_device_name(named, "host"), "Chosen");
  // With no device_name set, the given host name is used.
  EXPECT_EQ(effective_device_name(Settings{}, "host"), "host");

  struct Case {
    std::optional<std::string> hostname, computername;
    std::string expected;
  };
  const Case cases[] = {
      {"box", "other", "box"},
      {"", "other", "My computer"},
      {std::nullopt, " spaced.local ", " spaced.local "},
  };
  for (const auto& c : cases) {
    env.set("HOSTNAME", c.hostname).set("COMPUTERNAME", c.computername);
    EXPECT_EQ(host_device_name(), c.expected);
  }
  env.set("HOSTNAME", std::nullopt).set("COMPUTERNAME", std::nullopt);
  // With both variables unset, the name read from the system has no trailing ".local" and no
  // newline.
  auto from_system = host_device_name();
  EXPECT_FALSE(from_system.empty());
  EXPECT_FALSE(from_system.ends_with(".local"));
  EXPECT_EQ(from_system.find('\n'), std::string::npos);
}

TEST(Settings, ReceiveFolderIsTheChosenOneOrTarvoInDownloads) {
  Settings chosen;
  chosen.download_dir = "/does/not/exist";
  // A chosen folder is returned as is, even when it does not exist.
  EXPECT_EQ(effective_download_dir(chosen, "/home/a/Downloads"), fs::path("/does/not/exist"));
  EXPECT_EQ(effective_download_dir(Settings{}, "/home/a/Downloads"), fs::path("/home/a/Downloads/Tarvo"));
}

TEST(Settings, DownloadsFolderFollowsTheUserDirsFile) {
  TempDir dir;
  ScopedEnv env;
  env.set("HOME", dir.path().string()).set("XDG_CONFIG_HOME", (dir / "config").string());
  struct Case {
    std::optional<std::string> file;
    fs::path expected;
  };
  const Case cases[] = {
      {std::nullopt, dir / "Downloads"},
      {"# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Fetched\"\n", dir / "Fetched"},
      {"XDG_DOWNLOAD_DIR=\"/srv/dl\"\n", "/srv/dl"},
      {"XDG_DOWNLOAD_DIR=\"$HOME/\"\n", dir / "Downloads"},
      {"XDG_DOWNLOAD_DIR=\"relative\"\n", dir / "Downloads"},
  };
  for (const auto& c : cases) {
    // Each case starts without a config folder, so an earlier case's file cannot leak in.
    fs::remove_all(dir / "config");
    if (c.file) write_text(dir / "config/user-dirs.dirs", *c.file);
    // "$HOME" is expanded to the HOME set above. A bare "$HOME/", a relative value or a missing
    // file all fall back to HOME/Downloads.
    EXPECT_EQ(default_downloads_dir(), c.expected) << c.file.value_or("no file");
  }
  env.set("XDG_DATA_HOME", std::nullopt);
  // Without XDG_DATA_HOME the app folder sits under ~/.local/share; with it, directly under that
  // folder.
  EXPECT_EQ(default_app_data_dir(), dir / ".local/share/com.vantorelle.tarvo");
  env.set("XDG_DATA_HOME", "/srv/data");
  EXPECT_EQ(default_app_data_dir(), fs::path("/srv/data/com.vantorelle.tarvo"));
}
