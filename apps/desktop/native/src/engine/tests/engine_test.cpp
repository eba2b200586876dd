/*
 * Tests how an engine is built from a data folder: the identity key, the settings, the downloads
 * folder and the refusal of a second engine on the same folder. They also cover the notification
 * setting and the lookups that name peers and build dial addresses from device ids. Each engine
 * comes from make_engine on a TempDir, with no directory service. Account and contact data are fed
 * in directly through take_account and take_contacts under the current session.
 */
#include "tarvo/core/directory/peer_addr_json.hpp"
#include "tarvo/desktop/engine/lookups.hpp"
#include "tarvo/desktop/testing/engine_fixture.hpp"

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;

namespace {

// Builds a DeviceInfo in the order the directory's JSON uses: id, name, platform "linux", online
// true, the optional address, and no last_seen.
core::DeviceInfo device(std::string id, std::string name, std::optional<net::PeerAddr> addr = {}) {
  return {std::move(id), std::move(name), "linux", true, std::move(addr), std::nullopt};
}

// Builds a PeerAddr with one IP transport address; the parse result is dereferenced, so id_text
// must be a valid endpoint id.
net::PeerAddr addr_at(const std::string& id_text, const char* ip, std::uint16_t port) {
  return {*net::EndpointId::parse(id_text),
          {net::IpAddr(boost::asio::ip::make_address(ip), port)}};
}

}  // namespace

// Checks that nested missing folders are made and that only identity.key is written, so the
// settings stay defaults and unsaved. The endpoint id is the key's public half, and the downloads
// folder sits beside the data folder: "deep/er/data" gives "deep/er/downloads".
TEST(Engine, FreshProfileMakesTheFolderAndTheIdentityOnly) {
  TempDir dir;
  auto data = dir / "deep/er/data";
  auto t = make_engine(data);
  ASSERT_TRUE(t.engine);
  EXPECT_EQ(t.engine->data_dir, data);
  EXPECT_EQ(t.engine->settings.path(), data / "settings.json");
  EXPECT_EQ(t.engine->settings.copy(), Settings::defaults());
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(data)) files.push_back(e.path().filename());
  EXPECT_EQ(files, std::vector<std::string>{"identity.key"});
  EXPECT_EQ(t.engine->endpoint_id(), t.engine->identity.secret.public_key().to_string());
  EXPECT_EQ(t.engine->downloads_dir, dir / "deep/er/downloads");
  EXPECT_FALSE(t.engine->node());

  // A second program on the same folder is refused while the first runs.
  auto app = std::make_shared<RecordingAppHandle>(data, dir / "deep/er/downloads");
  // The first engine still holds the folder, so creating a second one fails, and the message names
  // the folder.
  auto second = Engine::create(app, runtime().executor());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(),
            fmt::format("another Tarvo is running with the data folder {}", data.string()));

  // The same folder later gives the same device.
  const auto id = t.engine->endpoint_id();
  // Once the first engine is released, the same identity.key is read again and yields the same
  // endpoint id.
  t.engine.reset();
  auto again = make_engine(data);
  ASSERT_TRUE(again.engine);
  EXPECT_EQ(again.engine->endpoint_id(), id);
}

// Each case fails at a different step, and the test compares only the outermost message; chain()
// is printed to show the full cause when a check fails.
TEST(Engine, ConstructionStopsOnEachFailure) {
  TempDir dir;
  write_text(dir / "a-file", "x");
  write_text(dir / "bad-key/identity.key", "abc");

  struct Case {
    const char* name;
    base::Result<fs::path> data_dir;
    std::string message;  // the outermost message
  };
  // The three failures are: no data folder at all, a regular file where the folder should be (the
  // system's "Not a directory"), and an identity.key holding "abc".
  const Case cases[] = {
      {"no data folder", base::Error("no home"), "app data dir"},
      {"data folder is a file", dir / "a-file", "Not a directory"},
      {"malformed identity", dir / "bad-key", "identity.key is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto app = std::make_shared<RecordingAppHandle>(c.data_dir, std::nullopt);
    auto made = Engine::create(app, runtime().executor());
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().message(), c.message) << made.error().chain();
  }
}

TEST(Engine, ClientBaseLosesTrailingSlashesWhileTheSettingsKeepThem) {
  TempDir dir;
  write_text(dir / "data/settings.json", R"({"api_base":"http://127.0.0.1:9//","token":"t"})");
  auto t = make_engine(dir / "data");
  ASSERT_TRUE(t.engine);
  EXPECT_EQ(t.engine->client->base(), "http://127.0.0.1:9");
  EXPECT_EQ(t.engine->client->client_token(), "t");
  EXPECT_EQ(t.engine->settings.copy().api_base, "http://127.0.0.1:9//");
}

TEST(Engine, DefaultReceiveFolderIsAbsoluteWithoutAShellDownloadsFolder) {
  TempDir dir;
  ScopedEnv env;
  // HOME points at the temp dir and XDG_CONFIG_HOME is unset. With no downloads folder from the
  // shell, and with the relative "rel", the engine falls back to the absolute HOME/Downloads.
  env.set("HOME", dir.path().string()).set("XDG_CONFIG_HOME", std::nullopt);
  for (std::optional<fs::path> given : {std::optional<fs::path>{}, std::optional<fs::path>("rel")}) {
    auto app = std::make_shared<RecordingAppHandle>(dir / "data", given);
    auto made = Engine::create(app, runtime().executor());
    ASSERT_TRUE(made.ok());
    EXPECT_EQ(made->engine->downloads_dir, dir / "Downloads");
  }
}

// The first notice is shown. After notifications is set to false, the second is dropped, so
// exactly one notice with body "on" remains.
TEST(Engine, NotifyHonoursTheSetting) {
  TempDir dir;
  auto t = make_engine(dir / "data");
  ASSERT_TRUE(t.engine);
  notify(*t.engine, "T", "on");
  t.engine->settings.change([](Settings& s) { s.notifications = false; });
  notify(*t.engine, "T", "off");
  auto notices = t.app->notices();
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].body, "on");
}

// Labels depend on who owns the device. Your own device gives "You" and its device name; a
// contact's device gives the contact's name. An unknown id gives its first eight characters plus
// "…" and an empty device name.
TEST(Engine, KnownDevicesNameTheirPeersAndTargets) {
  TempDir dir;
  auto t = make_engine(dir / "data");
  ASSERT_TRUE(t.engine);
  auto& engine = *t.engine;
  const std::string mine = new_device_id(), theirs = new_device_id(), stranger = new_device_id();
  auto& account = engine.account;
  core::MeResponse me;
  me.user = {"me", "ann@example.org", "Ann", false};
  me.devices = {device(mine, "Laptop")};
  ASSERT_TRUE(account.take_account(account.session(), std::move(me)));
  core::ContactInfo ben{{"u2", "ben@example.org", "Ben", false},
                        "accepted",
                        std::nullopt,
                        {device(theirs, "Desktop")}};
  ASSERT_TRUE(account.take_contacts(account.session(), {ben}));

  EXPECT_EQ(engine.account.peer_label(mine), (PeerLabel{"You", "Laptop"}));
  EXPECT_EQ(engine.account.peer_label(theirs), (PeerLabel{"Ben", "Desktop"}));
  EXPECT_EQ(engine.account.peer_label(stranger), (PeerLabel{stranger.substr(0, 8) + "…", ""}));
  // Here the id is shorter than eight characters, so substr keeps all of "abc" and the label is
  // "abc…".
  EXPECT_EQ(engine.account.peer_label("abc"), (PeerLabel{"abc…", ""}));

  // Drop targets work the same way: your own device gives "device:<id>" with the device name, a
  // contact's device gives "contact:<user id>" with the contact's name, and an unknown device
  // gives none.
  EXPECT_EQ(engine.account.drop_target(mine), (DropTarget{"device:" + mine, "Laptop"}));
  EXPECT_EQ(engine.account.drop_target(theirs), (DropTarget{"contact:u2", "Ben"}));
  EXPECT_EQ(engine.account.drop_target(stranger), std::nullopt);

  EXPECT_EQ(engine.account.device_owner(mine), (DeviceOwner{"me", true}));
  EXPECT_EQ(engine.account.device_owner(theirs), (DeviceOwner{"u2", false}));
  EXPECT_EQ(engine.account.device_owner(stranger), std::nullopt);
}

// With no account data, dialling a valid id uses only the relays, with no IP address. Once records
// exist, the target's id is always kept, but its transport addresses may come from an own or a
// contact record.
TEST(Engine, ParseDeviceIdDialsTheChosenDeviceWithItsPublishedAddressAndTheRelays) {
  TempDir dir;
  auto t = make_engine(dir / "data");
  ASSERT_TRUE(t.engine);
  auto& engine = *t.engine;
  const std::string target = new_device_id(), other = new_device_id(), foreign = new_device_id();
  engine.settings.change([](Settings& s) {
    s.relays = {"https://relay.example.org", "no url", "https://RELAY.example.org/"};
  });
  const net::TransportAddr relay = net::RelayUrl{"https://relay.example.org/"};

  // Signed out: the bare id and the relays, one of each URL.
  auto bare = parse_device_id(engine, target);
  ASSERT_TRUE(bare.ok()) << bare.error().chain();
  EXPECT_EQ(*bare, (net::PeerAddr{*net::EndpointId::parse(target), {relay}}));

  // The empty string, a non-hex word and a short hex string are each rejected with the same
  // message.
  for (const char* bad : {"", "xyz", "ABCDEF"}) {
    auto r = parse_device_id(engine, bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "bad device id");
  }

  // An own device without an address, a contact's device with one whose record names another
  // endpoint: its transport addresses are taken, the id stays the chosen one.
  const auto session = engine.account.session();
  core::MeResponse me;
  // The "Other" device has an address but a different id, so it must not feed the target. The own
  // "Mine" record has no address, so the contact's record is used.
  me.devices = {device(other, "Other", addr_at(other, "10.0.0.9", 9)), device(target, "Mine")};
  ASSERT_TRUE(engine.account.take_account(session, me));
  core::ContactInfo c;
  c.devices = {device(target, "Theirs", addr_at(foreign, "192.0.2.7", 4433))};
  ASSERT_TRUE(engine.account.take_contacts(session, {c}));
  auto via_contact = parse_device_id(engine, target);
  ASSERT_TRUE(via_contact.ok());
  EXPECT_EQ(via_contact->id.to_string(), target);
  EXPECT_EQ(via_contact->addrs,
            (std::set<net::TransportAddr>{net::IpAddr(boost::asio::ip::make_address("192.0.2.7"), 4433),
                                          relay}));

  // An own device with an address comes first.
  me.devices[1].addr = addr_at(target, "10.0.0.1", 1);
  ASSERT_TRUE(engine.account.take_account(session, me));
  auto own = parse_device_id(engine, target);
  ASSERT_TRUE(own.ok());
  EXPECT_TRUE(own->addrs.contains(net::IpAddr(boost::asio::ip::make_address("10.0.0.1"), 1)));
  EXPECT_EQ(own->addrs.size(), 2u);
}
