// Requests no honest client sends, against a running service: each is answered, refused with a
// clear status, or leaves the data as it was.

#include "service_limits.hpp"
#include "tarvo/directory/service.hpp"
#include "tarvo/directory/testing/raw_http.hpp"
#include "temp_db.hpp"

#include <gtest/gtest.h>

using namespace tarvo::directory;
using namespace tarvo::directory::testing;
using Verb = boost::beast::http::verb;

namespace {

// Each test gets its own service on a fresh temporary database and one HttpConn to it.
// DeviceLimitHoldsAtApprovalAndAtPoll counts on the device limit of two: account() already takes
// one place, which leaves exactly one for its two competing approvals.
class HostileRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions o;
    o.db_path = db_.path();
    o.limits.max_devices = 2;
    auto s = DirectoryService::start(std::move(o));
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a service
    // that failed to start.
    ASSERT_TRUE(s.ok()) << s.error().chain();
    service_ = std::move(*s);
    // The connection is made only after start() returned, so it uses the port the service reports.
    http_.emplace(service_->port());
  }
  // Closes the client connection before stopping the service; db_ is destroyed later as a member,
  // so the database file outlives both.
  void TearDown() override {
    http_.reset();
    service_.reset();
  }

  // A failed sign-in is recorded as a non-fatal failure and yields a default SignedIn, so the test
  // goes on and its later calls fail on their own statuses instead of on an empty result.
  SignedIn account(const std::string& email) {
    auto a = sign_in(*http_, email);
    EXPECT_TRUE(a) << email;
    return a ? *a : SignedIn{};
  }

  // Every report reuses transfer id "00" and names the sender's own device as peer. bytes is sent
  // as both bytes and relayed_bytes, so one call moves bytes_total and relay_bytes_used by the
  // same amount, which UsageCountersStopAtTheirMaximum checks for both.
  RawReply report(const SignedIn& from, std::uint64_t bytes = 1) {
    return http_->post("/api/transfers/report",
                       {{"transfer_id", "00"},
                        {"direction", "send"},
                        {"peer_device", from.device_id},
                        {"bytes", bytes},
                        {"relayed_bytes", bytes},
                        {"files", 1},
                        {"status", "completed"},
                        {"started_at", 1},
                        {"finished_at", 2},
                        {"root_name", "a"}},
                       from.token);
  }

  // Sends JSON null for the note, so only the email varies between calls.
  RawReply request_contact(const SignedIn& from, const std::string& email) {
    return http_->post("/api/contacts/request", {{"email", email}, {"note", nullptr}}, from.token);
  }

  // The status of the contact with `other` in the user's list, or "" when there is none.
  std::string contact_status(const SignedIn& of, const std::string& other) {
    auto r = http_->get("/api/contacts", of.token);
    EXPECT_EQ(r.status, 200u) << r.body;
    const auto list = r.json();
    // Matches on the contact's user id; the JSON status converts implicitly to std::string on
    // return.
    for (const auto& c : list["contacts"])
      if (c["user"]["id"] == other) return c["status"];
    return "";
  }

  // Declared first so it is destroyed last, after the connection and the service.
  TempDb db_;
  std::unique_ptr<DirectoryService> service_;
  std::optional<HttpConn> http_;
};

// Every character is 'x', one byte each, so n is both the length and the byte count the limits are
// stated in.
std::string text_of(std::size_t n) { return std::string(n, 'x'); }

}  // namespace

// Each case goes out on its own raw connection via raw_exchange, not on http_. The service must
// answer with the given status and a JSON error, then close that connection. The final request on
// http_ shows it still serves others.
TEST_F(HostileRequests, UnreadableRequestsAreAnsweredThenClosed) {
  const std::string start = "POST /api/auth/device/start HTTP/1.1\r\nHost: x\r\n";
  // The body is one byte past the limit, so the exact boundary is what gets refused.
  const std::string big_body(limit::kBodyBytes + 1, ' ');
  std::string chunked_body;
  // The chunk size "400" is hex, so each of the 80 chunks carries 1024 bytes, 81920 in all. The
  // case expects 413, so it relies on kBodyBytes being below 81920.
  for (int i = 0; i < 80; ++i) chunked_body += "400\r\n" + std::string(1024, ' ') + "\r\n";
  std::string many_headers;
  // The lines run from 9 bytes ("X-A0: b\r\n") to 12 ("X-A1999: b\r\n"), 22890 bytes in all. They
  // are refused with 431, like the long target below, whose query alone is kHeaderBytes long.
  for (int i = 0; i < 2000; ++i) many_headers += "X-A" + std::to_string(i) + ": b\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    unsigned status;
  };
  // The service takes no duplicate or mixed length headers, not even two equal Content-Lengths,
  // nor a coding other than chunked. The huge Content-Length is refused from the header alone,
  // with no body sent.
  const Case cases[] = {
      {"huge Content-Length", start + "Content-Length: 99999999999\r\n\r\n", 413},
      {"body past the limit",
       start + "Content-Length: " + std::to_string(big_body.size()) + "\r\n\r\n" + big_body, 413},
      {"chunked body past the limit",
       start + "Transfer-Encoding: chunked\r\n\r\n" + chunked_body + "0\r\n\r\n", 413},
      {"thousands of headers", start + many_headers + "\r\n", 431},
      {"long target", "GET /api/relays?" + text_of(limit::kHeaderBytes) + " HTTP/1.1\r\n\r\n", 431},
      {"two Content-Lengths", start + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"the same Content-Length twice", start + "Content-Length: 2\r\nContent-Length: 2\r\n\r\n{}",
       400},
      {"Content-Length with chunked",
       start + "Content-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n", 400},
      {"a Transfer-Encoding other than chunked", start + "Transfer-Encoding: gzip\r\n\r\n{}", 400},
      {"no request line", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    auto r = raw_exchange(service_->port(), c.bytes);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_TRUE(r.closed) << c.name;
    EXPECT_TRUE(r.json().contains("error")) << c.name << ": " << r.body;
  }
  // The service goes on answering.
  EXPECT_EQ(http_->get("/api/relays", std::nullopt).status, 200u);
}

// Each case sends one field a byte past its limit and expects 400 with a message built from the
// key and the limit. For example, key "note" with kNoteBytes gives "`note` is longer than
// <kNoteBytes> bytes". The tail checks that nothing was stored and that exactly kNameBytes is
// accepted.
TEST_F(HostileRequests, TextFieldsPastTheirLimitsAreRefused) {
  SignedIn ann = account("ann@example.org");
  // Bob exists, so the over-long note case differs from a valid request to a real address only in
  // its note.
  account("bob@example.org");
  const std::string name_over = text_of(limit::kNameBytes + 1);
  const std::string note_over = text_of(limit::kNoteBytes + 1);
  nlohmann::json addrs = nlohmann::json::array();
  // 400 relay URLs of 27 to 29 characters each come to 11490 characters of URLs alone, before the
  // JSON around them. The case expects 400, so it relies on kAddrBytes being smaller than that.
  for (int i = 0; i < 400; ++i)
    addrs.push_back({{"Relay", "https://relay" + std::to_string(i) + ".example.org/"}});
  const nlohmann::json report = {{"transfer_id", "00"},
                                 {"direction", "send"},
                                 {"peer_device", ann.device_id},
                                 {"bytes", 1},
                                 {"relayed_bytes", 0},
                                 {"files", 1},
                                 {"status", "completed"},
                                 {"started_at", 1},
                                 {"finished_at", 2},
                                 {"root_name", note_over}};
  struct Case {
    const char* path;
    nlohmann::json body;
    const char* key;
    std::size_t max;
  };
  // The device/start cases carry a fresh endpoint id, so the only fault in each is the long field.
  const Case cases[] = {
      {"/api/auth/device/start",
       {{"endpoint_id", new_device_id()}, {"device_name", name_over}, {"platform", "windows"}},
       "device_name",
       limit::kNameBytes},
      {"/api/auth/device/start",
       {{"endpoint_id", new_device_id()}, {"device_name", "pc"}, {"platform", name_over}},
       "platform",
       limit::kNameBytes},
      {"/api/devices/rename", {{"name", name_over}}, "name", limit::kNameBytes},
      {"/api/contacts/request",
       {{"email", name_over}, {"note", nullptr}},
       "email",
       limit::kNameBytes},
      {"/api/contacts/request",
       {{"email", "bob@example.org"}, {"note", note_over}},
       "note",
       limit::kNoteBytes},
      {"/api/transfers/knock",
       {{"device_id", ann.device_id}, {"root_name", note_over}, {"total_bytes", 1}},
       "root_name",
       limit::kNoteBytes},
      {"/api/transfers/report", report, "root_name", limit::kNoteBytes},
      {"/api/devices/addr",
       {{"addr", {{"id", ann.device_id}, {"addrs", addrs}}}},
       "addr",
       limit::kAddrBytes},
  };
  for (const auto& c : cases) {
    auto r = http_->post(c.path, c.body, ann.token);
    // A 400 status alone could come from other refusals; the exact message pins which field and
    // which limit tripped.
    EXPECT_EQ(r.status, 400u) << c.path << " " << c.key;
    EXPECT_EQ(r.json().value("error", ""),
              "`" + std::string(c.key) + "` is longer than " + std::to_string(c.max) + " bytes")
        << c.path;
  }
  // Nothing of it was kept; a name at the limit is.
  auto contacts = http_->get("/api/contacts", ann.token);
  // The refused note case would have put a pending request to bob into ann's list, so an empty
  // list shows it was not kept.
  EXPECT_EQ(contacts.json()["contacts"].size(), 0u);
  const std::string name_at = text_of(limit::kNameBytes);
  // The limit is inclusive: a name of exactly kNameBytes is stored and read back unchanged through
  // /api/me.
  EXPECT_EQ(http_->post("/api/devices/rename", {{"name", name_at}}, ann.token).status, 200u);
  auto me = http_->get("/api/me", ann.token).json();
  EXPECT_EQ(me["devices"][0]["name"], name_at);
  // The refused addr left the device without one: the key is either absent or null.
  EXPECT_FALSE(me["devices"][0].contains("addr") && !me["devices"][0]["addr"].is_null());
}

// The counters saturate at UINT64_MAX instead of wrapping. With half = 2^63−1, one report gives
// 2^63−1 and two give 2^64−2. A third would make 3·2^63−3, so the total stays at UINT64_MAX, as it
// does after adding UINT64_MAX itself.
TEST_F(HostileRequests, UsageCountersStopAtTheirMaximum) {
  SignedIn ann = account("ann@example.org");
  const std::uint64_t half = INT64_MAX;
  struct Step {
    std::uint64_t bytes;
    std::uint64_t total_after;
  };
  for (auto [bytes, total_after] : {Step{half, half}, Step{half, 2 * half}, Step{half, UINT64_MAX},
                                    Step{UINT64_MAX, UINT64_MAX}}) {
    // These are four reports from one device in a row, so the test also relies on kReportBurst
    // being at least four.
    ASSERT_EQ(report(ann, bytes).status, 200u);
    auto me = http_->get("/api/me", ann.token);
    ASSERT_EQ(me.status, 200u) << me.body;
    // get<std::uint64_t> reads the value as unsigned, which values above INT64_MAX need.
    EXPECT_EQ(me.json()["usage"]["bytes_total"].get<std::uint64_t>(), total_after);
    EXPECT_EQ(me.json()["usage"]["relay_bytes_used"].get<std::uint64_t>(), total_after);
  }
}

// The pace is per device. Ann uses her whole burst of kReportBurst, the next report is refused
// with 429, and bob's first report still passes. Ann's transfer count equals the burst, so the
// refused report was not recorded.
TEST_F(HostileRequests, ReportsPastADevicesPaceAreRefusedAndOthersStillReport) {
  SignedIn ann = account("ann@example.org"), bob = account("bob@example.org");
  for (std::size_t i = 0; i < limit::kReportBurst; ++i) ASSERT_EQ(report(ann).status, 200u) << i;
  auto refused = report(ann);
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.json()["error"], "too many transfer reports");
  EXPECT_EQ(report(bob).status, 200u);
  auto me = http_->get("/api/me", ann.token);
  EXPECT_EQ(me.json()["usage"]["transfers"].get<std::uint64_t>(), limit::kReportBurst)
      << "a refused report counts nowhere";
}

// The device id is unregistered when both sign-ins are approved, so both pass the page. The first
// poll registers the device for the victim's account, and the squatter's poll must then fail
// instead of moving the device.
TEST_F(HostileRequests, APollNeverMovesADeviceToAnotherAccount) {
  // Two sign-ins for one device id, approved by two accounts while it is still unknown.
  const std::string device = new_device_id();
  StartedSignIn victim, squatter;
  ASSERT_EQ(start_sign_in(*http_, device, victim).status, 200u);
  ASSERT_EQ(start_sign_in(*http_, device, squatter).status, 200u);
  ASSERT_EQ(approve(*http_, victim.user_code, "vic@example.org").status, 200u);
  ASSERT_EQ(approve(*http_, squatter.user_code, "sq@example.org").status, 200u);

  // Poll order decides the outcome: whichever code is polled first gets the device.
  auto first = poll(*http_, victim.device_code).json();
  ASSERT_EQ(first["status"], "approved");
  const std::string token = first["token"];
  // The refused poll answers as a denied sign-in does, and is gone afterwards.
  EXPECT_EQ(poll(*http_, squatter.device_code).json()["status"], "denied");
  EXPECT_EQ(poll(*http_, squatter.device_code).status, 404u);

  auto me = http_->get("/api/me", token);
  ASSERT_EQ(me.status, 200u);
  // Only the victim's account holds the device, and only once.
  ASSERT_EQ(me.json()["devices"].size(), 1u);
  EXPECT_EQ(me.json()["devices"][0]["id"], device);
  // Once registered, approval for another account is refused at once.
  StartedSignIn later;
  ASSERT_EQ(start_sign_in(*http_, device, later).status, 200u);
  // With the device known, the page itself refuses another account with 409, before any poll.
  EXPECT_EQ(approve(*http_, later.user_code, "sq@example.org").status, 409u);
}

// Ann's first device takes one of the two places. a and b are fresh devices, both approved before
// either is polled, so the page check passes twice and the last place is decided at poll time: a,
// polled first, wins and b is denied.
TEST_F(HostileRequests, DeviceLimitHoldsAtApprovalAndAtPoll) {
  SignedIn ann = account("ann@example.org");
  // Two approvals for the last free place: both pass the page, only one poll wins it.
  StartedSignIn a, b;
  ASSERT_EQ(start_sign_in(*http_, new_device_id(), a).status, 200u);
  ASSERT_EQ(start_sign_in(*http_, new_device_id(), b).status, 200u);
  ASSERT_EQ(approve(*http_, a.user_code, "ann@example.org").status, 200u);
  ASSERT_EQ(approve(*http_, b.user_code, "ann@example.org").status, 200u);
  EXPECT_EQ(poll(*http_, a.device_code).json()["status"], "approved");
  EXPECT_EQ(poll(*http_, b.device_code).json()["status"], "denied");
  // Full: the page says so.
  StartedSignIn c;
  ASSERT_EQ(start_sign_in(*http_, new_device_id(), c).status, 200u);
  auto page = approve(*http_, c.user_code, "ann@example.org");
  EXPECT_EQ(page.status, 409u);
  // Checks the page's wording for a full account, not just its status.
  EXPECT_NE(page.body.find("the most it may have"), std::string::npos);
  // Signing in again on a device the account has takes no new place.
  EXPECT_TRUE(sign_in(*http_, "ann@example.org", ann.device_id));
  // Signing in again with ann's existing device id reuses its place, so the account stays at two
  // devices instead of being refused as full.
  EXPECT_EQ(http_->get("/api/me", ann.token).json()["devices"].size(), 2u);
}

TEST_F(HostileRequests, ABlockCanBeLiftedButNobodyBlocksThemselves) {
  SignedIn ann = account("ann@example.org");
  SignedIn bob = account("bob@example.org");
  // Posts with no body to /api/contacts/<other>/<what> under by's token.
  auto action = [&](const SignedIn& by, const std::string& other, const std::string& what) {
    return http_->call(Verb::post, "/api/contacts/" + other + "/" + what, by.token);
  };
  // Blocking oneself is refused with 400 and leaves no contact entry behind.
  auto self = action(ann, ann.user_id, "block");
  EXPECT_EQ(self.status, 400u);
  EXPECT_EQ(self.json()["error"], "you cannot block yourself");
  EXPECT_EQ(contact_status(ann, ann.user_id), "");

  ASSERT_EQ(action(ann, bob.user_id, "block").status, 200u);
  EXPECT_EQ(contact_status(ann, bob.user_id), "blocked");
  // The blocked side learns nothing, and its request changes nothing.
  EXPECT_EQ(request_contact(bob, "ann@example.org").status, 200u);
  // Bob's request still answered 200, so bob cannot tell he is blocked, and ann's entry stays
  // "blocked".
  EXPECT_EQ(contact_status(ann, bob.user_id), "blocked");
  // Bob has no entry for ann, so his remove finds nothing and gets 404.
  EXPECT_EQ(action(bob, ann.user_id, "remove").status, 404u);

  // Removing the block deletes ann's entry; afterwards bob's request arrives as an ordinary
  // pending_in.
  ASSERT_EQ(action(ann, bob.user_id, "remove").status, 200u);
  EXPECT_EQ(contact_status(ann, bob.user_id), "");
  ASSERT_EQ(request_contact(bob, "ann@example.org").status, 200u);
  EXPECT_EQ(contact_status(ann, bob.user_id), "pending_in");
}

TEST_F(HostileRequests, EmailIsComparedTrimmedAndInLowerCase) {
  auto ann = sign_in(*http_, "  Ann@Example.ORG \t");
  ASSERT_TRUE(ann);
  auto me = http_->get("/api/me", ann->token).json();
  EXPECT_EQ(me["user"]["email"], "ann@example.org");
  auto again = sign_in(*http_, "ANN@example.org");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->user_id, ann->user_id);

  SignedIn bob = account("bob@example.org");
  EXPECT_EQ(request_contact(bob, " ann@EXAMPLE.org ").status, 200u);
  EXPECT_EQ(contact_status(*ann, bob.user_id), "pending_in");
}

// All users are created first, each through a polled sign-in, so none of them holds a pending
// sign-in place in the count at the end.
TEST_F(HostileRequests, PendingRequestsAndSignInsAreCapped) {
  auto email = [](std::size_t i) { return "u" + std::to_string(i) + "@example.org"; };
  std::vector<SignedIn> users;
  for (std::size_t i = 0; i < limit::kPendingIn; ++i) users.push_back(account(email(i)));
  SignedIn target = account("target@example.org");
  SignedIn extra = account("extra@example.org");
  // Incoming: everyone asks the target, one too many.
  for (const auto& u : users) ASSERT_EQ(request_contact(u, "target@example.org").status, 200u);
  // The target now holds kPendingIn incoming requests; one more is refused with 429 and not added.
  EXPECT_EQ(request_contact(extra, "target@example.org").status, 429u);
  EXPECT_EQ(http_->get("/api/contacts", target.token).json()["contacts"].size(), limit::kPendingIn);
  // Outgoing: one asks many, one too many.
  for (std::size_t i = 0; i < limit::kPendingOut; ++i)
    ASSERT_EQ(request_contact(extra, email(i)).status, 200u) << i;
  // The kPendingOut requests just made were all accepted, so extra's refused request to the target
  // took no outgoing place; the next address is refused with 429.
  EXPECT_EQ(request_contact(extra, email(limit::kPendingOut)).status, 429u);
  // Asking again whom one already asked takes no new place.
  EXPECT_EQ(request_contact(extra, email(0)).status, 200u);

  // Sign-ins started and not polled; those above were all polled.
  unsigned refused = 0;
  // kPendingSignIns + 1 starts, none of them polled: the test expects exactly one to be refused
  // with 429.
  for (std::size_t i = 0; i <= limit::kPendingSignIns; ++i) {
    StartedSignIn s;
    auto r = start_sign_in(*http_, new_device_id(), s);
    if (r.status == 429)
      ++refused;
    else
      ASSERT_EQ(r.status, 200u);
  }
  EXPECT_EQ(refused, 1u);
}

// The page must forbid framing through both headers. Every form whose bytes decode to invalid
// UTF-8 is refused with 400 and the same headers, and neither these forms nor an over-long name
// moves the sign-in off pending.
TEST_F(HostileRequests, VerificationPageRefusesBadTextAndFraming) {
  auto page = http_->get("/verify?user_code=ABCD-EFGH", std::nullopt);
  ASSERT_EQ(page.status, 200u);
  EXPECT_EQ(page.headers["X-Frame-Options"], "DENY");
  EXPECT_NE(page.headers["Content-Security-Policy"].find("frame-ancestors 'none'"),
            std::string::npos);

  StartedSignIn s;
  ASSERT_EQ(start_sign_in(*http_, new_device_id(), s).status, 200u);
  // %FF is a byte UTF-8 never uses, %C3%28 is a lead byte followed by a non-continuation byte, and
  // %ED%A0%80 would encode a UTF-16 surrogate. The last one sits in a parameter name, so names are
  // checked as well as values.
  for (const char* bad : {"email=a%FF%40b.c&name=A", "email=a%40b.c&name=%C3%28",
                          "email=a%40b.c&name=A&%ED%A0%80=1"}) {
    auto r = http_->call(Verb::post, "/verify", std::nullopt,
                         "user_code=" + s.user_code + "&" + bad + "&decision=approve", true);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_NE(r.body.find("not UTF-8"), std::string::npos) << bad;
    EXPECT_EQ(r.headers["X-Frame-Options"], "DENY");
  }
  // The sign-in is still pending after the three refusals, so a refused form approves nothing.
  EXPECT_EQ(poll(*http_, s.device_code).json()["status"], "pending");
  // A name of kNameBytes + 1 bytes on the page is refused just like the API fields.
  auto long_name = approve(*http_, s.user_code, "a@b.c", text_of(limit::kNameBytes + 1));
  EXPECT_EQ(long_name.status, 400u);
  EXPECT_EQ(poll(*http_, s.device_code).json()["status"], "pending");
}
