/*
 * Tests DirectoryClient against a ScriptedServer on loopback that answers one canned reply and
 * records the request it received. The fixture builds a client per server and runs one coroutine
 * call to completion on a two-thread runtime. It reduces the result to its error message, so each
 * case compares plain text. Tests cover method, target, body and headers per call, decoding of
 * replies, the text of each error form, the error kind given to a 401, transport failures,
 * base-URL normalisation and the percent-encoding of single path segments.
 */
#include "tarvo/core/directory/client.hpp"
#include "tarvo/core/directory/path_segment.hpp"
#include "tarvo/core/testing/scripted_server.hpp"

#include "tarvo/base/async/runtime.hpp"

#include <gtest/gtest.h>

#include <functional>

using namespace tarvo;
using namespace tarvo::core;
using tarvo::core::testing::ScriptedServer;
namespace http = boost::beast::http;

namespace {

struct ClientTest : ::testing::Test {
  base::Runtime rt{2};

  std::shared_ptr<DirectoryClient> client(const std::string& base,
                                          std::optional<std::string> token = std::nullopt,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    // create returns a Result; the fixture checks it and hands on the shared client.
    auto c = DirectoryClient::create(base, std::move(token), timeout);
    EXPECT_TRUE(c.ok());
    return *c;
  }

  // Runs one call against a server that answers `reply`; gives the error text ("" on success).
  template <typename T>
  std::string run(std::function<base::Task<base::Result<T>>(DirectoryClient&)> call,
                  const std::string& reply, std::optional<ScriptedServer::Request>* seen = nullptr,
                  std::optional<std::string> token = "tok") {
    // A fresh server per call keeps each recorded request apart from any other call's.
    ScriptedServer server(reply);
    auto c = client(server.base(), token);
    auto r = rt.block_on(call(*c));
    // The request is read only after block_on returns, once the call has finished.
    if (seen) *seen = server.request();
    return r.ok() ? "" : r.error().message();
  }
};

// A 200 reply with an empty object, which calls without a result accept as success.
const std::string kOk = ScriptedServer::reply("200 OK", "{}");

}  // namespace

TEST_F(ClientTest, EachCallSendsItsMethodPathAndBody) {
  struct Case {
    std::function<base::Task<base::Result<void>>(DirectoryClient&)> call;
    http::verb method;
    std::string target;
    std::optional<std::string> body;
  };
  net::PeerAddr addr;
  // The id comes from a fixed seed, so the expected JSON is the same on every run.
  addr.id = net::SecretKey(net::SecretKey::Bytes{}).public_key();
  addr.addrs.insert(net::IpAddr(boost::asio::ip::make_address("10.0.0.1"), 5));
  // The expected body reuses peer_addr_to_json, so this case checks only the wrapping under
  // "addr"; the address form itself is tested on its own.
  const std::string addr_json = peer_addr_to_json(addr).dump();
  // The aggregate's field order matches the key order in the expected body: id, direction, peer,
  // bytes 10, relayed 2, files 1, status, started 5, finished 6, root name.
  TransferReport report{"00112233445566778899aabbccddeeff", "send", "peer", 10, 2, 1, "completed", 5,
                        6, "photos"};
  // The quote in the name is escaped as \"; an absent note is written as null, not left out. Ids
  // are encoded as one path segment, so "u/1" becomes u%2F1 and ".." becomes %2E%2E, and neither
  // can change the path. The knock total of UINT64_MAX checks that the full unsigned range is
  // written exactly.
  const Case cases[] = {
      {[=](DirectoryClient& c) { return c.publish_addr(addr); }, http::verb::post,
       "/api/devices/addr", R"({"addr":)" + addr_json + "}"},
      {[](DirectoryClient& c) { return c.rename_device("pc \"2\""); }, http::verb::post,
       "/api/devices/rename", R"({"name":"pc \"2\""})"},
      {[](DirectoryClient& c) { return c.delete_device("abc"); }, http::verb::delete_,
       "/api/devices/abc", std::nullopt},
      {[](DirectoryClient& c) { return c.request_contact("a@b.c", std::nullopt); },
       http::verb::post, "/api/contacts/request", R"({"email":"a@b.c","note":null})"},
      {[](DirectoryClient& c) { return c.request_contact("a@b.c", "hi"); }, http::verb::post,
       "/api/contacts/request", R"({"email":"a@b.c","note":"hi"})"},
      {[](DirectoryClient& c) { return c.contact_action("u/1", "accept"); }, http::verb::post,
       "/api/contacts/u%2F1/accept", std::nullopt},
      {[](DirectoryClient& c) { return c.contact_action("..", "."); }, http::verb::post,
       "/api/contacts/%2E%2E/%2E", std::nullopt},
      {[=](DirectoryClient& c) { return c.report_transfer(report); }, http::verb::post,
       "/api/transfers/report",
       R"({"transfer_id":"00112233445566778899aabbccddeeff","direction":"send","peer_device":"peer","bytes":10,"relayed_bytes":2,"files":1,"status":"completed","started_at":5,"finished_at":6,"root_name":"photos"})"},
      {[](DirectoryClient& c) { return c.knock("dev", "photos", 18446744073709551615ull); },
       http::verb::post, "/api/transfers/knock",
       R"({"device_id":"dev","root_name":"photos","total_bytes":18446744073709551615})"},
      {[](DirectoryClient& c) { return c.logout(); }, http::verb::post, "/api/auth/logout",
       std::nullopt},
  };
  for (const auto& c : cases) {
    std::optional<ScriptedServer::Request> seen;
    EXPECT_EQ(run<void>(c.call, kOk, &seen), "") << c.target;
    // This stops the case when no request arrived, since seen is dereferenced next.
    ASSERT_TRUE(seen) << c.target;
    EXPECT_EQ(seen->method(), c.method) << c.target;
    EXPECT_EQ(seen->target(), c.target);
    EXPECT_EQ(seen->at(http::field::authorization), "Bearer tok");
    // Calls with a body send it as JSON. The delete, contact action and logout calls send neither
    // a body nor a Content-Type header.
    if (c.body) {
      EXPECT_EQ(seen->body(), *c.body);
      EXPECT_EQ(seen->at(http::field::content_type), "application/json");
    } else {
      EXPECT_EQ(seen->body(), "") << c.target;
      EXPECT_EQ(seen->count(http::field::content_type), 0u) << c.target;
    }
  }
}

TEST_F(ClientTest, ReadsRecordsAndLeavesOutAbsentToken) {
  std::optional<ScriptedServer::Request> seen;
  std::vector<std::string> relays;
  EXPECT_EQ(run<void>(
                [&](DirectoryClient& c) -> base::Task<base::Result<void>> {
                  auto r = co_await c.relays();
                  if (!r) co_return r.error();
                  relays = *r;
                  co_return base::Ok{};
                },
                ScriptedServer::reply("200 OK", R"({"relays":["https://r/"]} )"), &seen,
                std::nullopt),
            "");
  EXPECT_EQ(relays, std::vector<std::string>{"https://r/"});
  // With no token the Authorization header is absent altogether, not sent empty.
  EXPECT_EQ(seen->count(http::field::authorization), 0u);
  EXPECT_EQ(seen->target(), "/api/relays");

  const std::string started =
      R"({"device_code":"d","user_code":"U","verification_url":"v","interval_secs":5,"expires_in":9})";
  EXPECT_EQ(run<DeviceAuthStarted>(
                [](DirectoryClient& c) { return c.start_device_auth("eid", "pc", "windows"); },
                ScriptedServer::reply("200 OK", started), &seen, std::nullopt),
            "");
  // Starting device auth sends the endpoint id, device name and platform in that key order.
  EXPECT_EQ(seen->body(), R"({"endpoint_id":"eid","device_name":"pc","platform":"windows"})");
}

TEST_F(ClientTest, PollStatuses) {
  // Used only by the last check, which needs the run helper's error text.
  auto poll = [](DirectoryClient& c) { return c.poll_device_auth("dc"); };
  ScriptedServer pending(ScriptedServer::reply("200 OK", R"({"status":"pending","token":"x"})"));
  auto p = rt.block_on(client(pending.base())->poll_device_auth("dc"));
  ASSERT_TRUE(p.ok());
  // A pending status reads as no result, and the token sent alongside it is ignored.
  EXPECT_FALSE(*p);
  EXPECT_EQ(pending.request()->body(), R"({"device_code":"dc"})");

  ScriptedServer approved(
      ScriptedServer::reply("200 OK", R"({"status":"approved","token":null,"user":null})"));
  auto a = rt.block_on(client(approved.base())->poll_device_auth("dc"));
  ASSERT_TRUE(a.ok() && *a);
  // An approved status with a null token still gives a Poll, just without a token.
  EXPECT_FALSE((*a)->token);

  // Status values are case-sensitive: "Approved" fails, and its error names the unknown value.
  EXPECT_EQ(run<std::optional<Poll>>(poll, ScriptedServer::reply("200 OK", R"({"status":"Approved"})")),
            "device auth Approved");
}

// A non-2xx reply gives "<status> <path>: <text>", where text is the body's "error" field when
// present and the raw body otherwise. A 2xx reply whose body does not decode gives "decoding
// response of <path>".
TEST_F(ClientTest, ErrorForms) {
  auto rename = [](DirectoryClient& c) { return c.rename_device("x"); };
  auto me = [](DirectoryClient& c) -> base::Task<base::Result<void>> {
    auto r = co_await c.me();
    if (!r) co_return r.error();
    co_return base::Ok{};
  };
  struct Case {
    std::function<base::Task<base::Result<void>>(DirectoryClient&)> call;
    std::string reply;
    std::string want;
  };
  // {"message":"x"} has no "error" field, so the whole body becomes the text. A 302 is not
  // followed and counts as a refusal. A 204 with no body, an empty body and trailing text after
  // the object all fail to decode, while "null" satisfies a call with no result.
  const Case cases[] = {
      {me, ScriptedServer::reply("500 Internal Server Error", R"({"error":"boom","code":1})"),
       "500 /api/me: boom"},
      {me, ScriptedServer::reply("401 Unauthorized", R"({"error":"bad token"})"),
       "401 /api/me: bad token"},
      {me, ScriptedServer::reply("500 Internal Server Error", "plain text"), "500 /api/me: plain text"},
      {me, ScriptedServer::reply("500 Internal Server Error", ""), "500 /api/me: "},
      {me, ScriptedServer::reply("503 Service Unavailable", R"({"message":"x"})"),
       R"(503 /api/me: {"message":"x"})"},
      {me, ScriptedServer::reply("302 Found", ""), "302 /api/me: "},
      {me, ScriptedServer::reply("200 OK", "{}"), "decoding response of /api/me"},
      {rename, "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n",
       "decoding response of /api/devices/rename"},
      {rename, ScriptedServer::reply("200 OK", ""), "decoding response of /api/devices/rename"},
      {rename, ScriptedServer::reply("200 OK", "{} x"), "decoding response of /api/devices/rename"},
      {rename, ScriptedServer::reply("200 OK", "null"), ""},
      // A success whose body breaks off is a failed call; a refusal's broken body counts as empty.
      {rename, "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{}",
       "calling /api/devices/rename"},
      {rename, "HTTP/1.1 500 Oops\r\nContent-Length: 50\r\nConnection: close\r\n\r\n{}",
       "500 /api/devices/rename: "},
  };
  // Each failing case is labelled by its raw reply.
  for (const auto& c : cases) EXPECT_EQ(run<void>(c.call, c.reply), c.want) << c.reply;
}

// Only a refused token is told apart by its kind: the engine signs out on it.
TEST_F(ClientTest, OnlyA401IsUnauthorized) {
  // Only a 401 yields unauthorized; 403 and 500 both fall under other.
  const std::pair<const char*, base::ErrorKind> cases[] = {
      {"401 Unauthorized", base::ErrorKind::unauthorized},
      {"403 Forbidden", base::ErrorKind::other},
      {"500 Internal Server Error", base::ErrorKind::other},
  };
  for (const auto& [status, kind] : cases) {
    ScriptedServer server(ScriptedServer::reply(status, R"({"error":"no"})"));
    auto r = rt.block_on(client(server.base())->me());
    ASSERT_FALSE(r.ok()) << status;
    EXPECT_EQ(r.error().kind(), kind) << status;
  }
}

// Every transport failure carries the top message "calling <path>", and the cause is found only in
// the error chain.
TEST_F(ClientTest, SendFailures) {
  // Nobody listens: a closed port.
  std::string closed_base;
  { ScriptedServer s(kOk); closed_base = s.base(); }
  auto refused = rt.block_on(client(closed_base)->rename_device("x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(), "calling /api/devices/rename");

  ScriptedServer hang(kOk, true);
  // A 300 ms timeout replaces the 20 s default, so the call fails quickly with "timed out" in its
  // chain.
  auto slow = rt.block_on(client(hang.base(), "t", std::chrono::milliseconds(300))->me());
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().message(), "calling /api/me");
  EXPECT_NE(slow.error().chain().find("timed out"), std::string::npos);

  // The token goes over https or to loopback only.
  auto plain = rt.block_on(client("http://example.org", "secret")->me());
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().message(), "calling /api/me");
  // The refusal of a token over plain http to a remote host names loopback in its cause.
  EXPECT_NE(plain.error().chain().find("loopback"), std::string::npos);

  // A token holding CR LF would inject a header line; the call fails with the usual send message.
  auto bad_token = rt.block_on(client("http://127.0.0.1:1", "a\r\nX-Evil: 1")->me());
  ASSERT_FALSE(bad_token.ok());
  EXPECT_EQ(bad_token.error().message(), "calling /api/me");
}

TEST_F(ClientTest, BaseLosesTrailingSlashes) {
  ScriptedServer server(kOk);
  // Trailing slashes are stripped from the base, so joining the API path gives no doubled slash.
  auto c = client(server.base() + "///");
  EXPECT_EQ(c->base(), server.base());
  ASSERT_TRUE(rt.block_on(c->logout()).ok());
  EXPECT_EQ(server.request()->target(), "/api/auth/logout");
  // A base with a non-root path keeps that path as given.
  EXPECT_EQ(client("http://127.0.0.1:9/dir")->base(), "http://127.0.0.1:9/dir");
}

TEST(PathSegment, EncodesOneSegment) {
  // Unreserved characters pass through unchanged.
  EXPECT_EQ(encode_path_segment("aZ09-._~"), "aZ09-._~");
  // Every other byte becomes %XX in upper-case hex, including '%' itself.
  EXPECT_EQ(encode_path_segment("a/b c%"), "a%2Fb%20c%25");
  // Non-ASCII text is encoded byte by byte, so UTF-8 "é" becomes two escapes.
  EXPECT_EQ(encode_path_segment("\xC3\xA9"), "%C3%A9");
  // "." and ".." are escaped because as path segments they mean the current and parent directory;
  // "..." carries no such meaning and stays as it is.
  EXPECT_EQ(encode_path_segment("."), "%2E");
  EXPECT_EQ(encode_path_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_path_segment("..."), "...");
}
