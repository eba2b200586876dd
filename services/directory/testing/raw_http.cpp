/*
 * Blocking loopback HTTP helpers for tests. raw_exchange and pipelined write prepared bytes on a
 * fresh socket and parse the replies with Beast. HttpConn keeps one connection across calls and
 * retries once on a new one when the kept connection is gone. The sign-in helpers drive start,
 * form approval and poll through an HttpConn. All replies pass through read_reply, which leaves
 * status 0 on any read error, so callers check the status instead of catching errors.
 */
#include "tarvo/directory/testing/raw_http.hpp"

#include "tarvo/core/directory/path_segment.hpp"

#include "tarvo/net/endpoint_id.hpp"

#include <boost/asio/connect.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/http.hpp>

namespace tarvo::directory::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

tcp::endpoint loopback(std::uint16_t port) {
  return tcp::endpoint(asio::ip::make_address("127.0.0.1"), port);
}

// Parses exactly one response. Bytes read past it stay in buffer, so the same buffer must be
// reused for the next read on that socket, or the next pipelined reply would be lost.
RawReply read_reply(tcp::socket& socket, beast::flat_buffer& buffer) {
  RawReply out;
  http::response_parser<http::string_body> parser;
  // Raised to 64 MiB; a longer body fails the read and yields status 0.
  parser.body_limit(64 << 20);
  beast::error_code ec;
  http::read(socket, buffer, parser, ec);
  if (ec) return out;
  const auto& res = parser.get();
  out.status = res.result_int();
  // A repeated header keeps only its last value, and lookups are by exact key.
  for (const auto& f : res) out.headers[std::string(f.name_string())] = std::string(f.value());
  out.body = res.body();
  return out;
}

// After the reply, either the end of the stream or a reset: the service closed.
bool closes(tcp::socket& socket, beast::flat_buffer& buffer) {
  // Bytes already buffered beyond the reply mean the service sent more, so the connection counts
  // as open without reading.
  if (buffer.size() > 0) return false;
  char byte;
  beast::error_code ec;
  // Blocks until the service sends a byte or ends the connection; a byte read counts as not
  // closed.
  socket.read_some(asio::buffer(&byte, 1), ec);
  return ec == asio::error::eof || ec == asio::error::connection_reset;
}

}  // namespace

nlohmann::json RawReply::json() const {
  // Parses without throwing: a body that is not JSON yields nlohmann's discarded value.
  return nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
}

RawReply raw_exchange(std::uint16_t port, std::string_view bytes) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(loopback(port), ec);
  if (ec) return {};
  // The service may answer and stop reading before the bytes are all written.
  asio::write(socket, asio::buffer(bytes), ec);
  beast::flat_buffer buffer;
  RawReply out = read_reply(socket, buffer);
  // The close check runs only after a reply was read; a failed read leaves closed false.
  if (out.status != 0) out.closed = closes(socket, buffer);
  return out;
}

std::string request_bytes(http::verb method, const std::string& target,
                          const std::optional<std::string>& token,
                          const std::optional<nlohmann::json>& body) {
  // Built by hand so tests control every byte. With a token "t" and no body, a GET /api/me becomes
  // "GET /api/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\nContent-Length: 0\r\n\r\n".
  std::string out =
      std::string(http::to_string(method)) + " " + target + " HTTP/1.1\r\nHost: x\r\n";
  if (token) out += "Authorization: Bearer " + *token + "\r\n";
  const std::string text = body ? body->dump() : "";
  if (body) out += "Content-Type: application/json\r\n";
  return out + "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
}

std::vector<RawReply> pipelined(std::uint16_t port, const std::vector<std::string>& requests) {
  asio::io_context io;
  tcp::socket socket(io);
  beast::error_code ec;
  socket.connect(loopback(port), ec);
  if (ec) return {};
  std::string all;
  for (const auto& r : requests) all += r;
  // One write carries every request, so the service receives them as a pipeline before answering
  // any.
  asio::write(socket, asio::buffer(all), ec);
  beast::flat_buffer buffer;
  std::vector<RawReply> replies;
  // Replies come back in request order. Reading stops at the first one that cannot be read, so a
  // service that dies early yields a shorter list.
  while (replies.size() < requests.size()) {
    RawReply r = read_reply(socket, buffer);
    if (r.status == 0) break;
    replies.push_back(std::move(r));
  }
  return replies;
}

HttpConn::HttpConn(std::uint16_t port) : port_(port) {}

RawReply HttpConn::call(http::verb method, const std::string& target,
                        const std::optional<std::string>& token,
                        const std::optional<std::string>& body, bool form) {
  // 11 is Beast's encoding of HTTP/1.1.
  http::request<http::string_body> req{method, target, 11};
  req.set(http::field::host, "127.0.0.1");
  if (token) req.set(http::field::authorization, "Bearer " + *token);
  if (body) {
    req.set(http::field::content_type,
            form ? "application/x-www-form-urlencoded" : "application/json");
    req.body() = *body;
  }
  req.prepare_payload();
  // At most two tries: the first on the kept socket if there is one, the second on a freshly
  // connected socket.
  for (int attempt = 0; attempt < 2; ++attempt) {
    beast::error_code ec;
    if (!socket_) {
      socket_.emplace(io_);
      // Bytes left over from the old connection must not be parsed as this connection's reply.
      buffer_.clear();
      socket_->connect(loopback(port_), ec);
      // A refused connection returns status 0 at once, without a second try.
      if (ec) {
        socket_.reset();
        return {};
      }
    }
    http::write(*socket_, req, ec);
    // A failed write and an unreadable reply are both treated as a lost connection.
    RawReply reply = ec ? RawReply{} : read_reply(*socket_, buffer_);
    if (reply.status != 0) {
      auto connection = reply.headers.find("Connection");
      // When the service announces it will close, the socket is dropped now, so the next call
      // connects anew instead of spending its first try on a dead socket.
      if (connection != reply.headers.end() && connection->second == "close") socket_.reset();
      return reply;
    }
    // A kept connection the service has closed meanwhile: once more on a new one.
    socket_.reset();
  }
  return {};
}

RawReply HttpConn::post(const std::string& target, const nlohmann::json& body,
                        const std::optional<std::string>& token) {
  return call(http::verb::post, target, token, body.dump());
}

RawReply HttpConn::get(const std::string& target, const std::optional<std::string>& token) {
  return call(http::verb::get, target, token);
}

// The public key of a freshly generated secret key, so each call gives a different id.
std::string new_device_id() { return net::SecretKey::generate().public_key().to_string(); }

RawReply start_sign_in(HttpConn& http, const std::string& device_id, StartedSignIn& out) {
  auto r = http.post("/api/auth/device/start",
                     {{"endpoint_id", device_id}, {"device_name", "pc"}, {"platform", "windows"}});
  if (r.status == 200) {
    auto j = r.json();
    // Missing fields become empty strings rather than errors.
    out = StartedSignIn{j.value("device_code", ""), j.value("user_code", "")};
  }
  return r;
}

RawReply approve(HttpConn& http, const std::string& user_code, const std::string& email,
                 const std::string& name) {
  // Sent as a form like the browser page, with e-mail and name percent-encoded through
  // encode_path_segment.
  return http.call(http::verb::post, "/verify", std::nullopt,
                   "user_code=" + user_code + "&email=" + core::encode_path_segment(email) +
                       "&name=" + core::encode_path_segment(name) + "&decision=approve",
                   true);
}

RawReply poll(HttpConn& http, const std::string& device_code) {
  return http.post("/api/auth/device/poll", {{"device_code", device_code}});
}

std::optional<SignedIn> sign_in(HttpConn& http, const std::string& email,
                                const std::string& device_id) {
  StartedSignIn started;
  if (start_sign_in(http, device_id, started).status != 200) return std::nullopt;
  if (approve(http, started.user_code, email).status != 200) return std::nullopt;
  // Polls once, so the approval above must already be recorded. A poll answered with any status
  // other than approved gives nullopt.
  auto r = poll(http, started.device_code);
  if (r.status != 200) return std::nullopt;
  auto j = r.json();
  if (j.value("status", "") != "approved") return std::nullopt;
  return SignedIn{j["token"], j["user"]["id"], device_id};
}

}  // namespace tarvo::directory::testing
