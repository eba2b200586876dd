// The directory client and presence socket against the local directory service on loopback.

#include "tarvo/directory/service.hpp"

#include "tarvo/core/directory/client.hpp"
#include "tarvo/core/directory/presence_socket.hpp"
#include "tarvo/core/http/http_request.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/time.hpp"

#include <gtest/gtest.h>

#include <filesystem>

using namespace tarvo;
using namespace tarvo::core;
using tarvo::directory::DirectoryService;
using tarvo::directory::ServiceOptions;
namespace ev = tarvo::core::directory_event;
using namespace std::chrono_literals;

namespace {

// A signed-in device: the client already carries its session token, the device id is a freshly
// generated key's public key, and user is what the approving poll returned.
struct Account {
  std::shared_ptr<DirectoryClient> client;
  std::string device_id;
  UserInfo user;
};

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name includes the process id and the test name, so tests get separate files. Any file
    // already at that path is removed first so no earlier state leaks in.
    db_ = std::filesystem::temp_directory_path() /
          ("tarvo-directory-test-" + std::to_string(::getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".db");
    std::filesystem::remove(db_);
    start_service("127.0.0.1:0");
  }
  // Stops the service before deleting its database file.
  void TearDown() override {
    service_.reset();
    std::filesystem::remove(db_);
  }

  // expires_in is passed as sign_in_expires_in; ExpiredSignInPollsAsAnError passes 0 so that a
  // sign-in has expired by the time its page is posted.
  void start_service(const std::string& listen, std::uint64_t expires_in = 600) {
    ServiceOptions o;
    o.listen = listen;
    o.sign_in_expires_in = expires_in;
    o.db_path = db_.string();
    o.relays = {"https://relay.example.org/"};
    auto s = DirectoryService::start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().chain();
    service_ = std::move(*s);
  }

  std::shared_ptr<DirectoryClient> new_client() {
    // The client gets the base URL with a trailing slash and no token, which
    // SocketWithoutTokenMakesNoAttempt relies on.
    auto c = DirectoryClient::create(service_->base_url() + "/", std::nullopt);
    EXPECT_TRUE(c.ok());
    return *c;
  }

  // A browser on the verification page: GET it, then POST the form.
  HttpReply browser(boost::beast::http::verb method, const std::string& url,
                    std::optional<std::string> form = std::nullopt) {
    auto tls = make_tls_client_context();
    HttpCall call{method, *parse_url(url), std::nullopt, std::move(form)};
    // Waits on the runtime with a five-second deadline. On failure it records a non-fatal failure
    // and returns a default HttpReply, whose status then fails the caller's own checks.
    auto r = rt_.block_on(http_request(*tls, std::move(call), base::Clock::now() + 5s, {1 << 20}));
    EXPECT_TRUE(r.ok()) << r.error().chain();
    return r.ok() ? *r : HttpReply{};
  }

  // Walks the whole device flow: start, a first poll that must come back empty (still pending),
  // the verification page, which must show the user code, the approve form, and a second poll that
  // yields token and user. The token is then set on the client. email goes into the form as given,
  // so callers pass it percent-encoded, as in "ann%40example.org".
  Account sign_in(const std::string& email, const std::string& name) {
    Account a{new_client(), net::SecretKey::generate().public_key().to_string(), {}};
    auto started = rt_.block_on(a.client->start_device_auth(a.device_id, name + "'s pc", "windows"));
    EXPECT_TRUE(started.ok()) << started.error().chain();
    auto pending = rt_.block_on(a.client->poll_device_auth(started->device_code));
    EXPECT_TRUE(pending.ok() && !*pending);

    auto page = browser(boost::beast::http::verb::get, started->verification_url);
    EXPECT_EQ(page.status, 200u);
    EXPECT_NE(page.text().find(started->user_code), std::string::npos);
    auto done = browser(boost::beast::http::verb::post, service_->base_url() + "/verify",
                        "user_code=" + started->user_code + "&email=" + email + "&name=" + name +
                            "&decision=approve");
    EXPECT_EQ(done.status, 200u) << done.text();

    auto approved = rt_.block_on(a.client->poll_device_auth(started->device_code));
    EXPECT_TRUE(approved.ok() && *approved);
    const Poll& p = **approved;
    EXPECT_TRUE(p.token && p.user);
    EXPECT_EQ(p.device_id, a.device_id);
    a.user = *p.user;
    a.client->set_client_token(p.token);
    return a;
  }

  struct Socket {
    base::Receiver<DirectoryEvent> events;
    base::CancellationToken stop;
  };

  // The channel holds up to 128 events. The sender moves into the socket task on sockets_, so the
  // receiver sees the channel close once that task ends, which closes() waits for.
  Socket open_socket(const Account& a) {
    auto [tx, rx] = base::make_channel<DirectoryEvent>(128);
    base::CancellationToken stop;
    spawn_presence_socket(sockets_, a.client, std::move(tx), stop);
    return Socket{std::move(rx), stop};
  }

  // The next event, or nullopt when the channel closed or nothing came in time.
  std::optional<DirectoryEvent> next(Socket& s, std::chrono::milliseconds within = 5s) {
    return rt_.block_on([&]() -> base::Task<std::optional<DirectoryEvent>> {
      // Whichever finishes first wins: index 0 is recv's result, which is itself empty when the
      // channel has closed, and index 1 is the timeout.
      auto r = co_await base::race(s.events.recv(), base::sleep(within));
      if (r.index() == 0) co_return std::get<0>(std::move(r));
      co_return std::nullopt;
    }());
  }

  // Whether the channel closed (every sender gone) within the time.
  bool closes(Socket& s, std::chrono::milliseconds within = 3s) {
    return rt_.block_on([&]() -> base::Task<bool> {
      // Drains events until recv reports a closed channel. Each pass starts a fresh timer, so a
      // steady stream of events can keep it waiting past `within`.
      for (;;) {
        auto r = co_await base::race(s.events.recv(), base::sleep(within));
        if (r.index() == 1) co_return false;
        if (!std::get<0>(r)) co_return true;
      }
    }());
  }

  // rt_ is declared before sockets_, whose initializer takes rt_'s executor, and members are
  // initialized in declaration order.
  base::Runtime rt_{2};
  base::TaskSet<void> sockets_{rt_.executor(), "the test"};
  std::filesystem::path db_;
  std::unique_ptr<DirectoryService> service_;
};

// Returns "" on success, so a single EXPECT_EQ against a message covers both outcomes.
template <typename T>
std::string error_of(const base::Result<T>& r) {
  return r.ok() ? "" : r.error().message();
}

}  // namespace

TEST_F(ServiceTest, SignInThroughTheVerificationPage) {
  Account ann = sign_in("ann%40example.org", "Ann");
  EXPECT_EQ(ann.user.email, "ann@example.org");
  auto me = rt_.block_on(ann.client->me());
  ASSERT_TRUE(me.ok()) << me.error().chain();
  EXPECT_EQ(me->user, ann.user);
  EXPECT_EQ(me->device_id, ann.device_id);
  ASSERT_EQ(me->devices.size(), 1u);
  EXPECT_EQ(me->devices[0].name, "Ann's pc");
  EXPECT_EQ(me->relays, std::vector<std::string>{"https://relay.example.org/"});

  // Without a token every call but the sign-in and the relay list is refused.
  auto anon = new_client();
  // Errors read as "<status> <path>: <message>".
  EXPECT_EQ(error_of(rt_.block_on(anon->me())), "401 /api/me: missing or invalid session token");
  EXPECT_TRUE(rt_.block_on(anon->relays()).ok());

  // A denied code polls as an error.
  auto started = rt_.block_on(anon->start_device_auth(
      net::SecretKey::generate().public_key().to_string(), "x", "windows"));
  ASSERT_TRUE(started.ok());
  // The deny form carries no email or name.
  browser(boost::beast::http::verb::post, service_->base_url() + "/verify",
          "user_code=" + started->user_code + "&decision=deny");
  EXPECT_EQ(error_of(rt_.block_on(anon->poll_device_auth(started->device_code))),
            "device auth denied");

  // A code typed in lower case with spaces is the same code.
  started = rt_.block_on(anon->start_device_auth(
      net::SecretKey::generate().public_key().to_string(), "x", "windows"));
  ASSERT_TRUE(started.ok());
  std::string typed;
  // The code is lower-cased and wrapped in '+', which form decoding turns into spaces: a code like
  // "ABCD-EFGH" is sent as "+abcd-efgh+" and must still match.
  for (char c : started->user_code) typed += static_cast<char>(std::tolower(c));
  auto page = browser(boost::beast::http::verb::post, service_->base_url() + "/verify",
                      "user_code=+" + typed + "+&email=cy%40example.org&name=Cy&decision=approve");
  EXPECT_EQ(page.status, 200u) << page.text();
  auto approved = rt_.block_on(anon->poll_device_auth(started->device_code));
  ASSERT_TRUE(approved.ok() && *approved);
  // The sign-in is handed out once.
  EXPECT_FALSE(rt_.block_on(anon->poll_device_auth(started->device_code)).ok());

  // Published address, rename and sign-out.
  net::PeerAddr addr;
  // The published address names ann's own device id and the service's one relay; /api/me must
  // return it unchanged next to the new name.
  addr.id = *net::EndpointId::parse(ann.device_id);
  addr.addrs.insert(net::RelayUrl{"https://relay.example.org/"});
  ASSERT_TRUE(rt_.block_on(ann.client->publish_addr(addr)).ok());
  ASSERT_TRUE(rt_.block_on(ann.client->rename_device("desk")).ok());
  me = rt_.block_on(ann.client->me());
  ASSERT_TRUE(me.ok());
  EXPECT_EQ(me->devices[0].name, "desk");
  EXPECT_EQ(me->devices[0].addr, addr);
  ASSERT_TRUE(rt_.block_on(ann.client->logout()).ok());
  // After logout the old token is refused the same way as no token.
  EXPECT_EQ(error_of(rt_.block_on(ann.client->me())), "401 /api/me: missing or invalid session token");
}

TEST_F(ServiceTest, ExpiredSignInPollsAsAnError) {
  service_.reset();
  // With sign_in_expires_in set to 0, the code has expired before the page is posted, so the page
  // answers 404 and the poll reports expiry.
  start_service("127.0.0.1:0", 0);
  auto anon = new_client();
  auto started = rt_.block_on(anon->start_device_auth(
      net::SecretKey::generate().public_key().to_string(), "x", "windows"));
  ASSERT_TRUE(started.ok());
  auto page = browser(boost::beast::http::verb::post, service_->base_url() + "/verify",
                      "user_code=" + started->user_code + "&email=a%40b.c&name=A&decision=approve");
  EXPECT_EQ(page.status, 404u);
  EXPECT_EQ(error_of(rt_.block_on(anon->poll_device_auth(started->device_code))),
            "device auth expired");
}

TEST_F(ServiceTest, ContactFlowBetweenTwoAccounts) {
  Account ann = sign_in("ann%40example.org", "Ann");
  Account bob = sign_in("bob%40example.org", "Bob");

  // Before any contact exists, ann cannot resolve bob's device.
  EXPECT_EQ(error_of(rt_.block_on(ann.client->resolve_device(bob.device_id))),
            "404 /api/devices/" + bob.device_id + "/resolve: unknown device");
  ASSERT_TRUE(rt_.block_on(ann.client->request_contact("bob@example.org", "hello")).ok());
  auto bobs = rt_.block_on(bob.client->contacts());
  ASSERT_TRUE(bobs.ok());
  ASSERT_EQ(bobs->size(), 1u);
  EXPECT_EQ((*bobs)[0].status, "pending_in");
  EXPECT_EQ((*bobs)[0].note, "hello");
  EXPECT_EQ((*bobs)[0].user, ann.user);
  // A pending request shows the requester but none of their devices; after acceptance, ann sees
  // bob's one device.
  EXPECT_TRUE((*bobs)[0].devices.empty());

  ASSERT_TRUE(rt_.block_on(bob.client->contact_action(ann.user.id, "accept")).ok());
  auto anns = rt_.block_on(ann.client->contacts());
  ASSERT_TRUE(anns.ok());
  ASSERT_EQ(anns->size(), 1u);
  EXPECT_EQ((*anns)[0].status, "accepted");
  ASSERT_EQ((*anns)[0].devices.size(), 1u);
  EXPECT_EQ((*anns)[0].devices[0].id, bob.device_id);

  auto resolved = rt_.block_on(ann.client->resolve_device(bob.device_id));
  ASSERT_TRUE(resolved.ok()) << resolved.error().chain();
  // Resolving reports "contact" for an accepted contact's device and "own" for the caller's own
  // device.
  EXPECT_EQ(resolved->relation, "contact");
  EXPECT_EQ(resolved->user, bob.user);
  auto own = rt_.block_on(ann.client->resolve_device(ann.device_id));
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->relation, "own");

  EXPECT_EQ(error_of(rt_.block_on(ann.client->contact_action(bob.user.id, "hug"))),
            "400 /api/contacts/" + bob.user.id + "/hug: unknown contact action `hug`");
  // After ann blocks bob, ann keeps a "blocked" entry, while bob's list is empty and he can no
  // longer resolve ann's device.
  ASSERT_TRUE(rt_.block_on(ann.client->contact_action(bob.user.id, "block")).ok());
  anns = rt_.block_on(ann.client->contacts());
  ASSERT_TRUE(anns.ok());
  EXPECT_EQ((*anns)[0].status, "blocked");
  bobs = rt_.block_on(bob.client->contacts());
  ASSERT_TRUE(bobs.ok());
  EXPECT_TRUE(bobs->empty());
  EXPECT_FALSE(rt_.block_on(bob.client->resolve_device(ann.device_id)).ok());
}

// Bob's socket must see, in this order: its own Connected, ann's request with no note, the
// acceptance bob made himself, ann coming online when her socket connects, ann's knock, and ann
// going offline when her socket stops.
TEST_F(ServiceTest, PresenceAndKnocksReachTheOtherAccount) {
  Account ann = sign_in("ann%40example.org", "Ann");
  Account bob = sign_in("bob%40example.org", "Bob");
  auto bob_socket = open_socket(bob);
  ASSERT_EQ(next(bob_socket), DirectoryEvent(ev::Connected{}));

  ASSERT_TRUE(rt_.block_on(ann.client->request_contact("bob@example.org", std::nullopt)).ok());
  EXPECT_EQ(next(bob_socket), DirectoryEvent(ev::ContactRequest{ann.user, std::nullopt}));
  ASSERT_TRUE(rt_.block_on(bob.client->contact_action(ann.user.id, "accept")).ok());
  // The update names ann as the other side even though bob made the change.
  EXPECT_EQ(next(bob_socket), DirectoryEvent(ev::ContactUpdated{ann.user.id, "accepted"}));

  auto ann_socket = open_socket(ann);
  ASSERT_EQ(next(ann_socket), DirectoryEvent(ev::Connected{}));
  EXPECT_EQ(next(bob_socket), DirectoryEvent(ev::Presence{ann.user.id, ann.device_id, true}));

  ASSERT_TRUE(rt_.block_on(ann.client->knock(bob.device_id, "photos", 1234)).ok());
  EXPECT_EQ(next(bob_socket), DirectoryEvent(ev::Knock{ann.device_id, ann.user.id, "photos", 1234}));

  // Stopping a connected socket sends no Disconnected; the other side sees it go offline.
  ann_socket.stop.cancel();
  EXPECT_TRUE(closes(ann_socket));
  EXPECT_EQ(next(bob_socket), DirectoryEvent(ev::Presence{ann.user.id, ann.device_id, false}));
  bob_socket.stop.cancel();
  EXPECT_TRUE(closes(bob_socket));
}

TEST_F(ServiceTest, SocketReconnectsAfterServiceRestart) {
  Account ann = sign_in("ann%40example.org", "Ann");
  auto socket = open_socket(ann);
  ASSERT_EQ(next(socket), DirectoryEvent(ev::Connected{}));

  // The port is saved so that the restarted service listens where the socket keeps reconnecting.
  const std::string listen = "127.0.0.1:" + std::to_string(service_->port());
  service_.reset();
  EXPECT_EQ(next(socket), DirectoryEvent(ev::Disconnected{}));
  // Down for a while: the first attempt after 1 s fails, the next waits 2 s.
  EXPECT_EQ(next(socket, 1500ms), std::nullopt);
  start_service(listen);
  EXPECT_EQ(next(socket, 6s), DirectoryEvent(ev::Connected{}));

  // Stopped while backing off after the service went away again.
  service_.reset();
  EXPECT_EQ(next(socket), DirectoryEvent(ev::Disconnected{}));
  socket.stop.cancel();
  // Cancelled while it waits to retry, the task must still end within 1 s.
  EXPECT_TRUE(closes(socket, 1s));
}

// With no token, the socket neither connects nor reports Disconnected: no event arrives in 2.5 s,
// and cancelling still closes the channel.
TEST_F(ServiceTest, SocketWithoutTokenMakesNoAttempt) {
  Account nobody{new_client(), "", {}};
  auto socket = open_socket(nobody);
  EXPECT_EQ(next(socket, 2500ms), std::nullopt);
  socket.stop.cancel();
  EXPECT_TRUE(closes(socket, 3s));
}

TEST(PresenceSocketUrl, ReplacesTheFirstHttp) {
  EXPECT_EQ(presence_socket_url("https://dir.example.org"), "wss://dir.example.org/api/ws");
  EXPECT_EQ(presence_socket_url("http://127.0.0.1:5"), "ws://127.0.0.1:5/api/ws");
  EXPECT_EQ(presence_socket_url("https://http.example/http"), "wss://http.example/http/api/ws");
  EXPECT_EQ(presence_socket_url("ws://x"), "ws://x/api/ws");
}
