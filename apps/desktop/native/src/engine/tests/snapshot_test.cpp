#include "tarvo/desktop/engine/snapshot.hpp"
#include "tarvo/core/transfer/state/transfer_registry.hpp"
#include "tarvo/desktop/testing/engine_fixture.hpp"

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;
using Json = nlohmann::ordered_json;

namespace {

// The fifth field is left empty and `seen` becomes the device's last_seen.
core::DeviceInfo device_with_presence(std::string id, std::string name, bool online, std::optional<std::uint64_t> seen = {}) {
  return {std::move(id), std::move(name), "linux", online, std::nullopt, seen};
}

// The contact's email and name are derived from the user id, and the note is empty.
core::ContactInfo contact(std::string user_id, std::string status, std::vector<core::DeviceInfo> devices = {}) {
  return {core::UserInfo{user_id, user_id + "@example.org", "Name " + user_id, false}, std::move(status),
          std::nullopt, std::move(devices)};
}

// ordered_json keeps insertion order, so this lists the fields in the order the snapshot emits
// them.
std::vector<std::string> keys(const Json& j) {
  std::vector<std::string> out;
  for (const auto& [k, v] : j.items()) out.push_back(k);
  return out;
}

std::vector<std::string> user_ids(const Json& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c["user"]["id"]);
  return out;
}

class SnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TARVO_API_BASE", "http://dir.test");
    write_text(dir_ / "data/settings.json", R"({"device_name":"Box"})");
    t_ = make_engine(dir_ / "data");
    ASSERT_TRUE(t_.engine);
  }
  // The snapshot goes through the same payload text the app receives, then is parsed back for
  // field checks.
  Json state() { return Json::parse(payload_text(to_json(snapshot(*t_.engine)))); }
  // A build with an update key, or without one.
  void build_update_key(std::string key) {
    // Only the public key changes; the rest of the update configuration is kept.
    auto config = t_.engine->updates.config();
    config.public_key = std::move(key);
    t_.engine->updates.configure(std::move(config));
  }

  ScopedEnv env_;
  TempDir dir_;
  TestEngine t_;
};

}  // namespace

TEST_F(SnapshotTest, SignedOutBeforeTheNodeStarts) {
  build_update_key("RWQ-a-key");
  const std::string expected =
      R"({"version":"0.2.6","platform":"linux","node_ready":false,"endpoint_id":")" +
      t_.engine->endpoint_id() +
      R"(","logged_in":false,"user":null,"device_id":null,"device_name":"Box","download_dir":")" +
      (dir_ / "downloads/Tarvo").string() +
      R"(","api_base":"http://dir.test","autostart":false,"notifications":true,"own_devices":[],)"
      R"("contacts":[],"requests_in":[],"requests_out":[],"blocked":[],"limits":null,"usage":null,)"
      R"("relay_blocked":false,"relays":[],"directory_online":false,"transfers":[],"approvals":[],)"
      R"("update_ready":null,"update_checking":false,"update_error":null})";
  EXPECT_EQ(payload_text(to_json(snapshot(*t_.engine))), expected);

  // Emitting sends exactly this text once on the state channel.
  emit_state(*t_.engine);
  EXPECT_EQ(t_.app->payloads("tarvo://state"), std::vector<std::string>{expected});
}

// Without a key no check can succeed: the state says so from the start, unless a check runs or an
// update is ready.
TEST_F(SnapshotTest, ABuildWithoutAnUpdateKeySaysItDoesNotCheck) {
  build_update_key("");
  // With an empty key the error shows at once. It clears while a check runs, and stays clear once
  // an update is kept, even after the check ends.
  EXPECT_EQ(state()["update_error"], "This build does not check for updates");
  ASSERT_TRUE(t_.engine->updates.begin_check());
  EXPECT_TRUE(state()["update_error"].is_null());
  t_.engine->updates.keep({"0.3.0", {}});
  t_.engine->updates.end_check(std::nullopt);
  EXPECT_TRUE(state()["update_error"].is_null());
}

TEST_F(SnapshotTest, SignedInWithAccountContactsApprovalsAndUpdate) {
  auto& engine = *t_.engine;
  const std::string own = engine.endpoint_id(), phone = new_device_id(), ben_pc = new_device_id();
  engine.settings.change([&](Settings& s) {
    s.token = "tok";
    s.user = core::UserInfo{"me", "me@example.org", "Me", true};
    s.contact_folders["ben"] = "/srv/ben";
    s.auto_accept = {"ben"};
    s.relays = {"https://r.example/"};
  });
  // Account data is only taken for the current session, and each take reports whether it was
  // applied.
  const auto session = engine.account.session();
  core::MeResponse me;
  me.devices = {device_with_presence(own, "This", true), device_with_presence(phone, "Phone", false, 1700000000)};
  me.limits = {1, 2, 3, 4, 5};
  me.usage = {"2026-12", 6, 7, 8};
  me.relay_blocked = true;
  ASSERT_TRUE(engine.account.take_account(session, std::move(me)));
  ASSERT_TRUE(engine.account.take_contacts(
      session,
      {contact("ben", "accepted", {device_with_presence(ben_pc, "PC", false), device_with_presence(own, "Odd", true)}),
       contact("cat", "pending_in"), contact("dan", "pending_out"), contact("eve", "blocked"),
       contact("fay", "Accepted"), contact("gus", "declined"), contact("hal", "accepted")}));
  ASSERT_TRUE(engine.account.set_online(session, true));
  // The approval's JSON shows only the id, the peer's user id, name and device, the root name and
  // the totals. The device id and the final field are not in it.
  engine.approvals.add({"t1", "ben", ben_pc, "Ben", "PC", "photos", 10, 2, 0}, {});
  // A kept update and a running check show together: update_ready is the version and
  // update_checking is true.
  engine.updates.keep({"0.3.0", {}});
  ASSERT_TRUE(engine.updates.begin_check());

  auto s = state();
  EXPECT_EQ(keys(s), (std::vector<std::string>{
                         "version", "platform", "node_ready", "endpoint_id", "logged_in", "user", "device_id",
                         "device_name", "download_dir", "api_base", "autostart", "notifications", "own_devices",
                         "contacts", "requests_in", "requests_out", "blocked", "limits", "usage", "relay_blocked",
                         "relays", "directory_online", "transfers", "approvals", "update_ready",
                         "update_checking", "update_error"}));
  EXPECT_TRUE(s["logged_in"]);
  EXPECT_EQ(s["user"].dump(), R"({"id":"me","email":"me@example.org","name":"Me","is_admin":true})");
  EXPECT_EQ(s["own_devices"].dump(),
            R"([{"id":")" + own + R"(","name":"This","platform":"linux","online":true,"is_current":true,"last_seen":null},)"
            R"({"id":")" + phone + R"(","name":"Phone","platform":"linux","online":false,"is_current":false,"last_seen":1700000000}])");
  EXPECT_EQ(user_ids(s["contacts"]), (std::vector<std::string>{"ben", "hal"}));
  EXPECT_EQ(user_ids(s["requests_in"]), std::vector<std::string>{"cat"});
  EXPECT_EQ(user_ids(s["requests_out"]), std::vector<std::string>{"dan"});
  EXPECT_EQ(user_ids(s["blocked"]), std::vector<std::string>{"eve"});
  const auto& ben = s["contacts"][0];
  EXPECT_EQ(keys(ben), (std::vector<std::string>{"user", "status", "note", "devices", "folder", "online", "auto_accept"}));
  EXPECT_EQ(ben["folder"], "/srv/ben");
  // Ben counts as online because one of his two devices, the one with this endpoint id, is online
  // while his PC is not.
  EXPECT_TRUE(ben["online"]);
  EXPECT_TRUE(ben["auto_accept"]);
  EXPECT_TRUE(ben["note"].is_null());
  // Without a device id from the directory, the device with this endpoint id is the current one,
  // among contacts' devices too.
  EXPECT_TRUE(ben["devices"][1]["is_current"]);
  const auto& hal = s["contacts"][1];
  // Hal has no devices, so he is offline, and has no folder or auto-accept entry.
  EXPECT_EQ(hal["devices"], Json::array());
  EXPECT_FALSE(hal["online"]);
  EXPECT_TRUE(hal["folder"].is_null());
  EXPECT_FALSE(hal["auto_accept"]);
  EXPECT_EQ(s["limits"].dump(),
            R"({"relay_bytes_month":1,"max_devices":2,"invites":3,"max_concurrent_transfers":4,"max_transfer_bytes":5})");
  EXPECT_EQ(s["usage"].dump(), R"({"month":"2026-12","relay_bytes_used":6,"transfers":7,"bytes_total":8})");
  EXPECT_TRUE(s["relay_blocked"]);
  EXPECT_TRUE(s["directory_online"]);
  EXPECT_EQ(s["relays"].dump(), R"(["https://r.example/"])");
  EXPECT_EQ(s["approvals"].dump(),
            R"([{"id":"t1","peer_user_id":"ben","peer_name":"Ben","peer_device":"PC","root_name":"photos","total_bytes":10,"total_files":2}])");
  EXPECT_EQ(s["update_ready"], "0.3.0");
  EXPECT_TRUE(s["update_checking"]);
  EXPECT_TRUE(s["update_error"].is_null());

  // A device id from the directory decides alone; an empty one marks no device.
  for (std::string id : {phone, std::string()}) {
    // Setting device_id to the phone marks only the phone as current. An empty id marks no device,
    // even though the first device has this endpoint id.
    engine.settings.change([&](Settings& st) { st.device_id = id; });
    auto again = state();
    EXPECT_EQ(again["device_id"], id);
    EXPECT_EQ(again["own_devices"][0]["is_current"], false);
    EXPECT_EQ(again["own_devices"][1]["is_current"], id == phone);
  }
}

TEST_F(SnapshotTest, TransfersOfTheRunningNodeWithTheirPeerLabels) {
  auto& engine = *t_.engine;
  core::NodeOptions options;
  // The node runs with the engine's own key and without mDNS, and is handed to the engine so the
  // snapshot reads its transfer registry.
  options.secret_key = engine.identity.secret;
  options.mdns = false;
  auto node = runtime().block_on(core::Node::start(options, nullptr, engine.events_tx));
  ASSERT_TRUE(node.ok()) << node.error().chain();
  auto shared = std::make_shared<core::Node>(std::move(*node));
  ASSERT_TRUE(engine.set_node(shared));

  const std::string phone = new_device_id(), stranger = new_device_id();
  ASSERT_TRUE(
      engine.account.learn_device(engine.account.session(), phone, {"me", "Me", "Phone", true}));
  auto& registry = shared->state()->transfers;
  core::registry_get_or_insert(registry, core::TransferId{1}, core::Direction::send,
                               *net::EndpointId::parse(phone), "a", std::nullopt);
  core::registry_get_or_insert(registry, core::TransferId{2}, core::Direction::receive,
                               *net::EndpointId::parse(stranger), "b", "/in");

  auto s = state();
  EXPECT_TRUE(s["node_ready"]);
  ASSERT_EQ(s["transfers"].size(), 2u);
  for (const auto& t : s["transfers"]) {
    EXPECT_EQ(keys(t), (std::vector<std::string>{"id", "direction", "peer", "root_name", "total_bytes",
                                                 "total_files", "bytes_done", "files_done", "relayed_bytes",
                                                 "path", "speed_bps", "status", "started_at", "dest_dir",
                                                 "peer_name", "peer_device"}));
    if (t["peer"] == phone) {
      EXPECT_EQ(t["peer_name"], "You");
      EXPECT_EQ(t["peer_device"], "Phone");
    } else {
      // An unknown peer shows the first eight characters of its id plus an ellipsis, and no device
      // name.
      EXPECT_EQ(t["peer_name"], stranger.substr(0, 8) + "…");
      EXPECT_EQ(t["peer_device"], "");
    }
  }
  // transfer_views yields the same array that the snapshot embeds.
  EXPECT_EQ(Json::parse(payload_text(to_json_array(transfer_views(engine)))), s["transfers"]);
  runtime().block_on(shared->shutdown());
}
