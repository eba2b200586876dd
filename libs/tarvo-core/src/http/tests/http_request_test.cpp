/*
 * Runs `http_request` against a `ScriptedServer` that sends fixed replies. The tests cover how
 * body limits treat success and refusal replies, what the request carries on the wire, which calls
 * are refused before any connection, and how the progress pace fails a slow reply. Each case reads
 * the outcome from `Result`: the status and body, or a part of the error chain.
 */
#include "tarvo/core/http/http_request.hpp"
#include "tarvo/core/testing/scripted_server.hpp"

#include "tarvo/base/async/runtime.hpp"

#include <gtest/gtest.h>

using namespace tarvo;
using namespace tarvo::core;
using namespace std::chrono_literals;
using tarvo::core::testing::ScriptedServer;

namespace {

// The TLS context loads the system CA store. Plain http to loopback does not use it, but
// `http_request` needs one anyway.
struct HttpRequestTest : ::testing::Test {
  base::Runtime rt{2};
  boost::asio::ssl::context tls = *make_tls_client_context();

  base::Result<HttpReply> get(const std::string& base, BodyLimit limit) {
    HttpCall call{boost::beast::http::verb::get, *parse_url(base + "/x"), std::nullopt, std::nullopt};
    return rt.block_on(http_request(tls, std::move(call), base::Clock::now() + 20s, limit));
  }
};

// Sends the body as one chunk with its size in hex, then the final empty chunk, so no
// Content-Length is declared.
std::string chunked(std::string_view status_line, std::string_view chunk) {
  return fmt::format("HTTP/1.1 {}\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                     status_line, chunk.size(), chunk);
}

// Declares 10 more bytes than are sent and then closes, which makes the parser report a partial
// message.
std::string cut_off(std::string_view status_line, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", status_line,
                     body.size() + 10, body);
}

}  // namespace

// What comes of a reply: its status and body, or the error's text ("" when it came).
TEST_F(HttpRequestTest, RepliesUnderTheBodyLimit) {
  // One byte over the refusal cap. With a 1 GiB caller limit, this shows that the refusal cap, not
  // the caller's limit, is the one applied.
  const std::string big(kRefusalBodyLimit + 1, 'x');
  struct Case {
    const char* name;
    std::string reply;
    BodyLimit limit;
    std::string error;  // a part of the error text; empty when the reply comes
    unsigned status = 0;
    std::string body;
  };
  // The refusal cases keep their status but come back with an empty body when too long or cut off.
  // The success cases with the same faults turn into errors instead.
  const Case cases[] = {
      {"success", ScriptedServer::reply("200 OK", "hello"), {5}, "", 200, "hello"},
      {"success expected whole", chunked("200 OK", "hello"), {5, true}, "", 200, "hello"},
      {"length over the limit", ScriptedServer::reply("200 OK", "hello"), {4}, "too large: more than 4 bytes", 0, ""},
      {"chunks over the limit", chunked("200 OK", "hello"), {4}, "too large: more than 4 bytes", 0, ""},
      {"success cut off", cut_off("200 OK", "hel"), {64}, "cut off after 3 bytes", 0, ""},
      {"refusal with a message", ScriptedServer::reply("404 Not Found", "gone"), {64}, "", 404, "gone"},
      {"refusal over its own limit", ScriptedServer::reply("500 Oops", big), {1u << 30}, "", 500, ""},
      {"refusal chunks over its own limit", chunked("500 Oops", big), {1u << 30}, "", 500, ""},
      {"refusal cut off", cut_off("503 Busy", "busy"), {64}, "", 503, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(c.reply);
    auto r = get(server.base(), c.limit);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_NE(r.error().chain().find(c.error), std::string::npos) << r.error().chain();
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->status, c.status);
    // Prints the body size instead of the body, since the body can be `big`.
    EXPECT_TRUE(r->text() == c.body) << r->body.size() << " bytes";
  }
}

TEST_F(HttpRequestTest, SendsTheCallAndRefusesUnsafeOnes) {
  ScriptedServer server(ScriptedServer::reply("200 OK", "{}"));
  // The call includes a bearer token and a JSON body, so the header checks below can see
  // Authorization, Content-Type and the body on the wire.
  HttpCall call{boost::beast::http::verb::post, *parse_url(server.base() + "/api/x?y=1"), "tok",
                R"({"a":1})"};
  auto r = rt.block_on(http_request(tls, std::move(call), base::Clock::now() + 20s, {64}));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  auto seen = server.request();
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->method(), boost::beast::http::verb::post);
  EXPECT_EQ(seen->target(), "/api/x?y=1");
  EXPECT_EQ((*seen)[boost::beast::http::field::authorization], "Bearer tok");
  EXPECT_EQ((*seen)[boost::beast::http::field::content_type], "application/json");
  EXPECT_EQ(seen->body(), R"({"a":1})");

  struct Refused {
    std::string url;
    std::optional<std::string> bearer;
    std::string error;
  };
  // Each case fails a different check before any connection: a non-loopback plain host, an
  // unsupported scheme, and a token that carries CR LF.
  const Refused refused[] = {
      {"http://example.org/", std::nullopt, "only loopback addresses may go unencrypted"},
      {"ftp://127.0.0.1/", std::nullopt, "unsupported URL scheme `ftp`"},
      {"http://127.0.0.1:1/", "a\r\nX-Evil: 1", "not a valid header value"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.url);
    HttpCall bad{boost::beast::http::verb::get, *parse_url(c.url), c.bearer, std::nullopt};
    auto e = rt.block_on(http_request(tls, std::move(bad), base::Clock::now() + 20s, {64}));
    ASSERT_FALSE(e.ok());
    EXPECT_NE(e.error().chain().find(c.error), std::string::npos) << e.error().chain();
  }
}

// A reply that has to keep moving: each 10 bytes within 300 ms of the last, under a deadline of
// 20 s. A slow reply that keeps the pace comes whole, however long it takes in all.
TEST_F(HttpRequestTest, AReplyThatFallsBehindThePaceStalls) {
  const std::string body(40, 'x');
  // The size of a reply with an empty body is taken as the head's size, which the trickle cases
  // use to count bytes.
  const auto head_size = ScriptedServer::reply("200 OK", "").size();
  struct Case {
    const char* name;
    std::optional<ScriptedServer::Trickle> trickle;  // none: the server never answers
    bool comes;
  };
  const Case cases[] = {
      {"no answer", std::nullopt, false},
      {"a byte now and then", ScriptedServer::Trickle{head_size + 5, 200ms}, false},
      {"slow but steady", ScriptedServer::Trickle{head_size, 10ms}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // With no trickle, the server is built to send nothing, so the case tests the pace with no
    // answer at all.
    auto server = c.trickle ? std::make_unique<ScriptedServer>(
                                  ScriptedServer::reply("200 OK", body), *c.trickle)
                            : std::make_unique<ScriptedServer>("", true);
    HttpCall call{boost::beast::http::verb::get, *parse_url(server->base() + "/x"), std::nullopt,
                  std::nullopt};
    // Each case shares the 20 s deadline, so only the 10-bytes-per-300-ms pace can fail a case
    // within the test's time.
    auto r = rt.block_on(
        http_request(tls, std::move(call), base::Clock::now() + 20s, {64}, MinProgress{10, 300ms}));
    if (c.comes) {
      ASSERT_TRUE(r.ok()) << r.error().chain();
      EXPECT_EQ(r->text(), body);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().chain(), "the reply stalled: fewer than 10 bytes came in 0.3 s");
  }
}
