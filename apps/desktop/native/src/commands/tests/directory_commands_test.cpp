// The commands that talk to the directory, against the local directory service.

#include "commands_fixture.hpp"

#include "tarvo/desktop/engine/account_refresh.hpp"

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;
using base::json::Json;

namespace {

using DirectoryCommandsTest = CommandsTest;

// Walks the whole device-code sign-in: start, a poll while pending, approval through the
// verification page, a poll that succeeds, then a poll with an unknown code and two sign-outs.
TEST_F(DirectoryCommandsTest, SignInByDeviceCode) {
  auto& d = *device_;
  auto started = d("login_start");
  ASSERT_TRUE(started.ok) << started.text();
  std::vector<std::string> keys;
  // The answer is an OrderedJson, so the keys come back in the order the command wrote them; the
  // comparison fails on a reordered field as well as on a missing or extra one.
  for (const auto& [key, value] : started.json.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"device_code", "user_code", "verification_url", "interval_secs",
                                            "expires_in"}));

  // Pending: false, and nothing changes.
  const auto code = started.json["device_code"].get<std::string>();
  // While the code is still pending the poll answers plain false and stores no token, checked here
  // on the in-memory settings.
  EXPECT_EQ(d("login_poll", {{"deviceCode", code}}).json, false);
  EXPECT_FALSE(d.engine().settings.copy().token);

  // The fixture posts the verification form to the local service, standing in for the user's
  // browser.
  approve_sign_in(started.json["user_code"].get<std::string>(), "ada@example.org", "Ada");
  EXPECT_EQ(d("login_poll", {{"deviceCode", code}}).json, true);
  // Reading the settings file back from disk shows the token, user and device id were saved before
  // the poll answered, not only held in memory; the device id is the engine's endpoint id.
  auto saved = Settings::load(d.engine().settings.path());
  ASSERT_TRUE(saved.token && saved.user);
  EXPECT_EQ(saved.user->email, "ada@example.org");
  EXPECT_EQ(saved.device_id, d.engine().endpoint_id());
  EXPECT_EQ(d.engine().client->client_token(), saved.token);
  auto state = d("get_state").json;
  EXPECT_EQ(state["logged_in"], true);
  ASSERT_EQ(state["own_devices"].size(), 1u);  // the refresh ran before the answer
  EXPECT_EQ(state["own_devices"][0]["platform"], "linux");

  // The code is used up now; an unknown code is the service's refusal.
  auto again = d("login_poll", {{"deviceCode", "unknown"}});
  EXPECT_FALSE(again.ok);
  // The service's refusal is passed on as status, request path and then the service's own message,
  // so only the prefix is pinned.
  EXPECT_TRUE(again.text().starts_with("404 /api/auth/device/poll: ")) << again.text();

  // Signing out clears the session; a second sign-out is no error.
  EXPECT_EQ(d("logout").json, nullptr);
  // Sign-out answers JSON null and removes the token from the saved file; repeating it still
  // answers null.
  EXPECT_FALSE(Settings::load(d.engine().settings.path()).token);
  EXPECT_EQ(d("logout").json, nullptr);
  EXPECT_EQ(d("get_state").json["logged_in"], false);
}

// A denial gives the fixed text "device auth denied" and stores no token; once the service is
// gone, start fails with a message naming only the path it called.
TEST_F(DirectoryCommandsTest, DeniedSignInAndUnreachableService) {
  auto& d = *device_;
  auto started = d("login_start");
  ASSERT_TRUE(started.ok) << started.text();
  approve_sign_in(started.json["user_code"].get<std::string>(), "ada@example.org", "Ada", "deny");
  auto denied = d("login_poll", {{"deviceCode", started.json["device_code"]}});
  EXPECT_FALSE(denied.ok);
  EXPECT_EQ(denied.text(), "device auth denied");
  EXPECT_FALSE(d.engine().settings.copy().token);

  // Destroying the service leaves the settings pointing at a base URL that no longer answers.
  service_.reset();
  auto unreachable = d("login_start");
  EXPECT_FALSE(unreachable.ok);
  EXPECT_EQ(unreachable.text(), "calling /api/auth/device/start");
  EXPECT_EQ(d("refresh").json, nullptr);  // a refresh never fails toward its caller
}

// Device names are trimmed at both ends and kept as typed inside: "  Ada's  desk \t\n" is stored
// as "Ada's  desk", with one state event.
TEST_F(DirectoryCommandsTest, DeviceName) {
  auto& d = *device_;
  // Signed out: stored, saved and shown, without a request.
  ASSERT_TRUE(d("set_device_name", {{"name", "  Ada's  desk \t\n"}}).ok);
  EXPECT_EQ(Settings::load(d.engine().settings.path()).device_name, "Ada's  desk");
  EXPECT_EQ(d.app().payloads("tarvo://state").size(), 1u);
  const auto file = read_text(d.engine().settings.path());
  // The blanks include U+00A0 and U+3000, so trimming has to treat Unicode spaces as blank and not
  // only ASCII whitespace; each one is refused with "name required".
  for (const char* blank : {"", " \t\r\n", "\u00a0\u3000"}) {
    auto a = d("set_device_name", {{"name", blank}});
    EXPECT_EQ(a.text(), "name required");
  }
  // Comparing the whole file shows that a refused name writes nothing at all.
  EXPECT_EQ(read_text(d.engine().settings.path()), file);

  // Signed in: the directory learns the new name too.
  sign_in(d, "ada@example.org", "Ada");
  // Once signed in, " Studio " is trimmed to "Studio", and the directory's device list shows it
  // without an explicit refresh.
  ASSERT_TRUE(d("set_device_name", {{"name", " Studio "}}).ok);
  auto devices = d("get_state").json["own_devices"];
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["name"], "Studio");
}

// Both engines sign in as the same account. The second sign-in happened after d's own refresh, so
// refresh_me is run on d directly before its state lists two devices.
TEST_F(DirectoryCommandsTest, RemoveDeviceSendsOneSegment) {
  auto& d = *device_;
  auto& other = add_device("other");
  sign_in(d, "ada@example.org", "Ada");
  sign_in(other, "ada@example.org", "Ada");
  runtime().block_on(refresh_me(d.t.engine));
  ASSERT_EQ(d("get_state").json["own_devices"].size(), 2u);

  // The device id goes into the URL as a single percent-encoded segment ('/' as %2F, '?' as %3F,
  // '#' as %23, '%' as %25, ' ' as %20), so "../x" cannot climb the path; the 404 echoes the path
  // exactly as it was sent.
  auto odd = d("remove_device", {{"deviceId", "a/b?c#d%e ../x"}});
  EXPECT_FALSE(odd.ok);
  EXPECT_EQ(odd.text(), "404 /api/devices/a%2Fb%3Fc%23d%25e%20..%2Fx: no such device");

  EXPECT_EQ(d("remove_device", {{"deviceId", other.engine().endpoint_id()}}).json, nullptr);
  EXPECT_EQ(d("get_state").json["own_devices"].size(), 1u);
}

// Ada asks Bob to be a contact, Bob sees the request once he has refreshed, and accepting it turns
// Ada into Bob's contact.
TEST_F(DirectoryCommandsTest, ContactRequestAndAnswer) {
  auto& ada = *device_;
  auto& bob = add_device("bob");
  sign_in(ada, "ada@example.org", "Ada");
  sign_in(bob, "bob@example.org", "Bob");

  auto nobody = ada("contact_request", {{"email", "nobody@example.org"}});
  EXPECT_EQ(nobody.text(), "404 /api/contacts/request: no account with that e-mail address");

  // A null note is accepted and the call answers null.
  EXPECT_EQ(ada("contact_request", {{"email", "bob@example.org"}, {"note", nullptr}}).json, nullptr);
  EXPECT_EQ(ada("get_state").json["requests_out"].size(), 1u);  // refreshed before the answer
  ASSERT_EQ(bob("refresh").json, nullptr);
  auto incoming = bob("get_state").json["requests_in"];
  ASSERT_EQ(incoming.size(), 1u);
  const auto ada_id = incoming[0]["user"]["id"].get<std::string>();

  auto odd = bob("contact_action", {{"userId", "a/b? c"}, {"action", ".."}});
  // Both segments are encoded. A segment that is exactly ".." has its dots escaped as %2E%2E,
  // whereas the dots inside "..%2Fx" in the device test stayed literal.
  EXPECT_EQ(odd.text(), "404 /api/contacts/a%2Fb%3F%20c/%2E%2E: no such user");
  EXPECT_EQ(bob("contact_action", {{"userId", ada_id}, {"action", "accept"}}).json, nullptr);
  auto contacts = bob("get_state").json["contacts"];
  ASSERT_EQ(contacts.size(), 1u);
  EXPECT_EQ(contacts[0]["user"]["email"], "ada@example.org");
}

}  // namespace
