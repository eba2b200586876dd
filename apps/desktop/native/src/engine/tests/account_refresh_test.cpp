// The account mirror, sign-out and the knock, against the local directory service and against
// servers that answer as the test says.

#include "directory_fixture.hpp"
#include "held_server.hpp"
#include "tarvo/core/testing/scripted_server.hpp"
#include "tarvo/desktop/engine/knock.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;
using core::testing::ScriptedServer;

namespace {

// Adds nothing to DirectoryFixture, so each test starts with a fresh directory service whose
// database lives in the test's own temporary folder.
class AccountRefreshTest : public DirectoryFixture {};

// Returns an account reply for ScriptedServer: one user, device "d" as the current device,
// relay_blocked true, and the relays JSON spliced into the single {} slot. The doubled braces are
// literal braces for fmt::format.
std::string me_reply(const std::string& relays = "[]") {
  return fmt::format(
      R"({{"user":{{"id":"u_late","email":"late@example.org","name":"Late","is_admin":false}},"device_id":"d",)"
      R"("devices":[{{"id":"d","name":"pc","platform":"linux","online":true,"addr":null,"last_seen":null}}],)"
      R"("limits":{{"relay_bytes_month":0,"max_devices":1,"invites":0,"max_concurrent_transfers":0,"max_transfer_bytes":0}},)"
      R"("usage":{{"month":"2026-12","relay_bytes_used":0,"transfers":0,"bytes_total":0}},"relays":{},"relay_blocked":true}})",
      relays);
}

// An engine whose directory is `base`, with a session token.
TestEngine engine_at(const TempDir& dir, const std::string& name, const std::string& base) {
  write_text(dir / name / "settings.json",
             fmt::format(R"({{"api_base":"{}","token":"t","device_name":"desk","relays":["https://saved.example/"]}})", base));
  return make_engine(dir / name);
}

}  // namespace

// Ann's engine is one device and laptop is a second device of the same account. Ben and Cat each
// become accepted contacts before the first refresh.
TEST_F(AccountRefreshTest, RefreshMirrorsTheAccountAndTrustsAcceptedContactsOnly) {
  auto [ann, ann_account] = signed_in("ann", "ann@example.org", "Ann");
  auto laptop = account("ann@example.org", "Ann");
  auto ben = account("ben@example.org", "Ben");
  auto cat = account("cat@example.org", "Cat");
  make_contacts(ben, ann_account);
  make_contacts(cat, ann_account);
  runtime().block_on(ann.engine->refresh());

  auto s = snapshot(*ann.engine);
  EXPECT_TRUE(s.logged_in);
  EXPECT_EQ(s.user, ann_account.user);
  EXPECT_EQ(s.device_id, ann.engine->endpoint_id());
  EXPECT_EQ(s.own_devices.size(), 2u);
  EXPECT_EQ(s.contacts.size(), 2u);
  EXPECT_EQ(Settings::load(ann.engine->settings.path()).user, ann_account.user);
  auto known = ann.engine->account.copy().known_devices;
  // Four known devices: Ann's two, plus one each for Ben and Cat.
  EXPECT_EQ(known.size(), 4u);
  EXPECT_TRUE(known.at(laptop.device_id).own);
  EXPECT_EQ(known.at(ben.device_id), (KnownDevice{ben.user.id, "Ben", "pc", false}));

  // A contact that is blocked no longer gives a known device, nor does one that left.
  EXPECT_EQ(contact_action(ann_account, ben, "block"), 200u);
  EXPECT_EQ(contact_action(ann_account, cat, "remove"), 200u);
  // After Ben is blocked and Cat is removed, only Ann's two own devices stay known, and Ben moves
  // to the blocked list.
  runtime().block_on(ann.engine->refresh());
  known = ann.engine->account.copy().known_devices;
  EXPECT_EQ(known.size(), 2u);
  EXPECT_FALSE(known.contains(ben.device_id));
  EXPECT_FALSE(known.contains(cat.device_id));
  EXPECT_EQ(snapshot(*ann.engine).blocked.size(), 1u);
}

// The directory lists a device for a contact of every status. Only the exact, lower-case
// "accepted" contact adds one, while all four contacts are kept in the mirror.
TEST_F(AccountRefreshTest, OnlyAcceptedContactsOfAnyListGiveKnownDevices) {
  // A directory that lists devices for every contact, whatever its status.
  auto contact = [](const char* id, const char* status) {
    return fmt::format(
        R"({{"user":{{"id":"{0}","email":"{0}@x","name":"{0}","is_admin":false}},"status":"{1}","note":null,)"
        R"("devices":[{{"id":"dev-{0}","name":"pc","platform":"linux","online":false,"addr":null,"last_seen":null}}]}})",
        id, status);
  };
  ScriptedServer server(ScriptedServer::reply(
      "200 OK", fmt::format(R"({{"contacts":[{},{},{},{}]}})", contact("a", "accepted"), contact("b", "blocked"),
                            contact("c", "pending_in"), contact("d", "Accepted"))));
  auto t = engine_at(dir_, "scripted", server.base());
  ASSERT_TRUE(t.engine);
  auto& account = t.engine->account;
  // Learning dev-b before the refresh shows that the refresh drops a blocked contact's device even
  // when it is already known. The own device "mine" survives.
  ASSERT_TRUE(account.learn_device(account.session(), "dev-b",
                                   KnownDevice{"b", "b", "pc", false}));  // resolved earlier
  ASSERT_TRUE(account.learn_device(account.session(), "mine", KnownDevice{"me", "Me", "pc", true}));
  runtime().block_on(refresh_contacts(t.engine));
  auto d = t.engine->account.copy();
  EXPECT_EQ(d.contacts.size(), 4u);
  std::vector<std::string> known;
  for (const auto& [id, device] : d.known_devices) known.push_back(id);
  std::sort(known.begin(), known.end());
  EXPECT_EQ(known, (std::vector<std::string>{"dev-a", "mine"}));
}

// Once the service forgets the token, a refresh clears only the session fields (token, user and
// device_id). The device name and the download folder survive, and the client and the account
// mirror are emptied.
TEST_F(AccountRefreshTest, ARejectedSessionSignsOutLocally) {
  auto [ann, ann_account] = signed_in("ann", "ann@example.org", "Ann");
  runtime().block_on(ann.engine->refresh());
  ann.engine->settings.change([](Settings& s) {
    s.device_name = "desk";
    s.download_dir = "/srv/in";
  });
  // The service forgets the session.
  EXPECT_EQ(http_->post("/api/auth/logout", nlohmann::json::object(), ann_account.token).status, 200u);
  // The count is taken before the refresh so that exactly one new state can be asserted.
  const auto states = ann.app->payloads("tarvo://state").size();
  runtime().block_on(ann.engine->refresh());

  auto saved = Settings::load(ann.engine->settings.path());
  EXPECT_FALSE(saved.token || saved.user || saved.device_id);
  EXPECT_EQ(saved.device_name, "desk");
  EXPECT_EQ(saved.download_dir, "/srv/in");
  EXPECT_FALSE(ann.engine->client->client_token());
  auto d = ann.engine->account.copy();
  EXPECT_FALSE(d.me);
  EXPECT_TRUE(d.contacts.empty() && d.known_devices.empty());
  // One state for the sign-out; the contacts request that follows, without a token, is only logged.
  EXPECT_EQ(ann.app->payloads("tarvo://state").size(), states + 1);
}

// A 403 and a 500 both keep the token and emit no state. The status text doubles as the folder
// name, so each engine gets a data folder of its own.
TEST_F(AccountRefreshTest, FailuresOtherThanRejectionKeepTheSession) {
  for (const char* status : {"403 Forbidden", "500 Internal Server Error"}) {
    SCOPED_TRACE(status);
    ScriptedServer server(ScriptedServer::reply(status, R"({"error":"no"})"));
    auto t = engine_at(dir_, status, server.base());
    ASSERT_TRUE(t.engine);
    runtime().block_on(refresh_me(t.engine));
    EXPECT_EQ(t.engine->settings.copy().token, "t");
    EXPECT_TRUE(t.app->payloads("tarvo://state").empty());
  }
  // Loopback port 1, under the folder name "offline"; a full refresh against it also keeps the
  // token.
  auto t = engine_at(dir_, "offline", "http://127.0.0.1:1");
  runtime().block_on(t.engine->refresh());
  EXPECT_EQ(t.engine->settings.copy().token, "t");
}

TEST_F(AccountRefreshTest, RelaysFromTheAccountReplaceTheSavedListOnlyWhenGiven) {
  struct Case {
    const char* relays;
    std::vector<std::string> after;
  };
  const Case cases[] = {
      {"[]", {"https://saved.example/"}},
      {R"(["https://r1.example/","https://r2.example/"])", {"https://r1.example/", "https://r2.example/"}},
  };
  // n names each case's folder relays-0, relays-1, because a second engine is refused a data
  // folder that another engine still holds.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relays);
    ScriptedServer server(ScriptedServer::reply("200 OK", me_reply(c.relays)));
    auto t = engine_at(dir_, fmt::format("relays-{}", n++), server.base());
    ASSERT_TRUE(t.engine);
    runtime().block_on(refresh_me(t.engine));
    auto saved = Settings::load(t.engine->settings.path());
    EXPECT_EQ(saved.relays, c.after);
    // Both cases save the device id "d" from the reply and mirror relay_blocked, whichever way the
    // relay list goes.
    EXPECT_EQ(saved.device_id, "d");
    EXPECT_TRUE(t.engine->account.copy().relay_blocked);
  }
}

// HeldServer keeps the refresh's request unanswered until release. The sign-out, and in the second
// case a new sign-in, happen while the reply is still pending.
TEST_F(AccountRefreshTest, NothingOfAnEndedSessionComesBack) {
  struct Case {
    const char* name;
    bool sign_in_again;  // a new session begins before the old reply arrives
    std::string status;
    std::string body;
  };
  const Case cases[] = {
      {"the account arrives after sign-out", false, "200 OK", me_reply()},
      {"a rejection arrives after a new sign-in", true, "401 Unauthorized", R"({"error":"bad token"})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeldServer server;
    auto t = engine_at(dir_, fmt::format("late-{}", n++), server.base());
    ASSERT_TRUE(t.engine);
    base::TaskSet<void> refreshing(runtime().executor());
    refreshing.spawn(refresh_me(t.engine));
    // Waits until the request has reached the server, so that the sign-out below happens after the
    // request is sent.
    ASSERT_TRUE(eventually([&] { return server.has_request(); }));

    runtime().block_on(t.engine->logout(false));
    if (c.sign_in_again) begin_session(*t.engine, "t2", {"u2", "new@example.org", "New", false}, "d2");
    const auto settings = t.engine->settings.copy();
    const auto states = t.app->payloads("tarvo://state").size();
    server.release(c.status, c.body);
    runtime().block_on(refreshing.join_all());

    EXPECT_EQ(t.engine->settings.copy(), settings);
    EXPECT_FALSE(t.engine->account.copy().me);
    // In the second case the client still carries t2, so the late 401 for token t did not sign the
    // new session out.
    EXPECT_EQ(t.engine->client->client_token(), settings.token);
    EXPECT_EQ(t.app->payloads("tarvo://state").size(), states);
  }
}

// logout(true) also ends the session at the service. relay_blocked is set by hand first, so the
// check below can show that it outlives the sign-out.
TEST_F(AccountRefreshTest, SignOutAtTheServiceKeepsEveryOtherSetting) {
  auto [ann, ann_account] = signed_in("ann", "ann@example.org", "Ann");
  runtime().block_on(ann.engine->refresh());
  ann.engine->settings.change([](Settings& s) { s.auto_accept.insert("someone"); });
  auto me = *ann.engine->account.copy().me;
  me.relay_blocked = true;
  ASSERT_TRUE(ann.engine->account.take_account(ann.engine->account.session(), std::move(me)));
  runtime().block_on(ann.engine->logout(true));
  // The service no longer knows the token.
  EXPECT_EQ(http_->get("/api/me", ann_account.token).status, 401u);
  auto s = snapshot(*ann.engine);
  EXPECT_FALSE(s.logged_in);
  EXPECT_TRUE(s.own_devices.empty());
  EXPECT_TRUE(s.relay_blocked);
  EXPECT_TRUE(Settings::load(ann.engine->settings.path()).auto_accept.contains("someone"));
  // Twice in a row: the second cancels nothing and emits again.
  const auto states = ann.app->payloads("tarvo://state").size();
  // A second sign-out finds no session to end, yet still emits one more state.
  runtime().block_on(ann.engine->logout(false));
  EXPECT_EQ(ann.app->payloads("tarvo://state").size(), states + 1);
}

// send_knock's result is never checked. The test only checks what was sent, and that the call
// completes after a 500 or after a 200 with an empty body.
TEST(Knock, SendsItsBodyAndDropsEveryOutcome) {
  ScriptedServer server(ScriptedServer::reply("200 OK", "{}"));
  auto client = *core::DirectoryClient::create(server.base(), "t");
  runtime().block_on(send_knock(client, "dev", "<b>photos</b>", 42));
  auto request = server.request();
  ASSERT_TRUE(request);
  EXPECT_EQ(request->method(), boost::beast::http::verb::post);
  EXPECT_EQ(request->target(), "/api/transfers/knock");
  EXPECT_EQ((*request)[boost::beast::http::field::authorization], "Bearer t");
  // The body carries exactly device_id, root_name and total_bytes in that order, and the root
  // name's markup is passed through unescaped.
  EXPECT_EQ(request->body(), R"({"device_id":"dev","root_name":"<b>photos</b>","total_bytes":42})");

  for (const char* reply : {"500 Internal Server Error", "200 OK"}) {
    ScriptedServer failing(ScriptedServer::reply(reply, ""));
    auto c = *core::DirectoryClient::create(failing.base(), "t");
    runtime().block_on(send_knock(c, "dev", "", 0));
    EXPECT_TRUE(failing.request());
  }
}
