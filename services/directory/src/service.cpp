/*
 * Runs the directory's HTTP service on one io_context thread. start() parses the listen address,
 * opens the store, binds the acceptor, builds the Api and spawns accept_loop, then starts the
 * thread. Each accepted connection runs serve_connection, which reads requests under size limits,
 * refuses ambiguous or oversized ones, passes the rest to Api::handle, and writes either a string
 * body or a file in pieces. A WebSocket upgrade to /api/ws becomes a SocketConn handed to the Api.
 * stop() posts the teardown onto the io thread and joins that thread.
 */
#include "tarvo/directory/service.hpp"

#include "api.hpp"
#include "downloads.hpp"
#include "service_limits.hpp"

#include "tarvo/base/async/accept_backoff.hpp"
#include "tarvo/base/async/task.hpp"
#include "tarvo/base/async/tuple_token.hpp"
#include "tarvo/base/log.hpp"
#include "tarvo/base/strict_json.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <array>
#include <deque>
#include <optional>
#include <thread>
#include <utility>

namespace tarvo::directory {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using base::Error;
using base::Result;
using base::Task;

namespace {

using base::kTok;

auto service_log() { return base::logger("tarvo_directory::service"); }

// One presence socket: outgoing messages queue up and go out one at a time. A socket that lets
// its queue grow past the limit is not reading: it is dropped.
class SocketConn : public PushTarget, public std::enable_shared_from_this<SocketConn> {
 public:
  explicit SocketConn(beast::tcp_stream stream) : ws(std::move(stream)) {}

  void push(std::string text) override {
    // Once the socket is closed, pushes are dropped and nothing more is queued.
    if (closed_) return;
    // Bytes leave the count only after their write completes, so the message being written still
    // counts against kSocketQueueBytes.
    if (queued_bytes_ + text.size() > limit::kSocketQueueBytes) {
      service_log()->info("dropping a presence socket that does not read");
      close();
      return;
    }
    queued_bytes_ += text.size();
    queue_.push_back(std::move(text));
    // At most one write_loop runs per socket, because WebSocket writes must not overlap. A running
    // loop picks up the new entry on its next turn.
    if (writing_) return;
    writing_ = true;
    // The loop holds a shared_ptr, so the connection outlives its removal from the hub while a
    // write is in flight.
    base::spawn(ws.get_executor(), write_loop(shared_from_this()));
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    beast::error_code ignored;
    // The TCP socket is shut down and closed with no WebSocket close handshake. Any pending read
    // or write then completes with an error, which ends both the write loop and the read loop in
    // serve_socket.
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws).socket().close(ignored);
  }

  websocket::stream<beast::tcp_stream> ws;

 private:
  static Task<void> write_loop(std::shared_ptr<SocketConn> self) {
    while (!self->queue_.empty() && !self->closed_) {
      self->ws.text(true);
      auto [ec, n] = co_await self->ws.async_write(asio::buffer(self->queue_.front()), kTok);
      if (ec) {
        self->close();
        break;
      }
      // The front entry is popped only after its write finishes, because async_write reads from
      // that string until then.
      self->queued_bytes_ -= self->queue_.front().size();
      self->queue_.pop_front();
    }
    // Cleared after the loop so that a later push starts a new loop.
    self->writing_ = false;
  }

  std::deque<std::string> queue_;
  std::size_t queued_bytes_ = 0;
  bool writing_ = false;
  bool closed_ = false;
};

Result<tcp::endpoint> parse_listen(const std::string& text) {
  auto colon = text.rfind(':');
  if (colon == std::string::npos) return Error::msg("invalid listen address `{}`", text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  boost::system::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (ec) return Error::msg("invalid listen address `{}`: {}", text, ec.message());
  unsigned long port = 0;
  try {
    std::size_t used = 0;
    port = std::stoul(text.substr(colon + 1), &used);
    // Trailing text is rejected: "80x" has used 2 of 3 characters. Ports above 65535 are rejected
    // too. An empty port makes stoul throw, and all three land in the same catch.
    if (used != text.size() - colon - 1 || port > 65535) throw std::out_of_range("port");
  } catch (const std::exception&) {
    return Error::msg("invalid port in listen address `{}`", text);
  }
  return tcp::endpoint(addr, static_cast<std::uint16_t>(port));
}

// The status for a request the parser refused; none when the client only went away.
std::optional<std::pair<http::status, std::string_view>> refusal(const beast::error_code& ec) {
  if (ec == http::error::body_limit)
    return std::pair{http::status::payload_too_large, "request body too large"};
  if (ec == http::error::header_limit)
    return std::pair{http::status::request_header_fields_too_large, "request header too large"};
  // A client that went away mid-request gets no answer.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message) return std::nullopt;
  // Any other error in Beast's HTTP error category is a parse failure and gets a 400. Errors from
  // other categories, such as socket errors or timeouts, close the connection silently.
  if (ec.category() == make_error_code(http::error::bad_method).category())
    return std::pair{http::status::bad_request, "malformed request"};
  return std::nullopt;
}

// Framing the parser lets through but that two readers could take differently.
std::optional<std::string_view> ambiguous_framing(
    const http::request_parser<http::string_body>& p) {
  const auto& req = p.get();
  // Two Content-Length headers are refused even when they are equal, rather than picking one.
  if (req.count(http::field::content_length) > 1) return "repeated Content-Length";
  // A Transfer-Encoding that the parser did not take as chunked leaves the body length unclear, so
  // it is refused.
  if (req.count(http::field::transfer_encoding) > 0 && !p.chunked())
    return "unsupported Transfer-Encoding";
  return std::nullopt;
}

}  // namespace

struct DirectoryService::Impl {
  ServiceOptions options;
  Store store;
  Hub hub;
  // Api needs the base URL, which is known only after binding, so it is created later through a
  // pointer.
  std::unique_ptr<Api> api;
  std::string base_url;
  // The port actually bound. It differs from the requested one when port 0 was asked for.
  std::uint16_t port = 0;
  // Declared last: destroyed first, with the connections' frames, while store and hub still live.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::thread thread;
  // Makes stop() do its work once, whether it is called directly or from the destructor.
  bool stopped = false;

  Impl(ServiceOptions o, Store s) : options(std::move(o)), store(std::move(s)) {}

  Task<void> accept_loop() {
    bool backing_off = false;
    for (;;) {
      auto [ec, sock] = co_await acceptor.async_accept(kTok);
      // Closing the acceptor in stop() completes the pending accept, and the loop ends here
      // instead of retrying.
      if (!acceptor.is_open()) co_return;
      if (ec) {
        // With no descriptors left, accept would fail again at once. Waiting kAcceptBackoff keeps
        // the loop from spinning, and the warning is logged once per run of failures.
        if (base::out_of_descriptors(ec)) {
          if (!std::exchange(backing_off, true))
            service_log()->warn("accepting connections: {}", ec.message());
          asio::steady_timer wait(io, base::kAcceptBackoff);
          co_await wait.async_wait(kTok);
        }
        // Other accept errors are retried at once.
        continue;
      }
      backing_off = false;
      base::spawn(io.get_executor(), serve_connection(std::move(sock)));
    }
  }

  // Answers a request that cannot be read, then closes: what the client still sends is read
  // and dropped for a moment, so that the answer is not lost to a reset.
  static Task<void> refuse(beast::tcp_stream& stream, http::status status,
                           std::string_view message) {
    // The answer is always HTTP/1.1, since the request's version may never have been read.
    http::response<http::string_body> res{status, 11};
    res.set(http::field::server, "tarvo-directory");
    res.set(http::field::content_type, "application/json");
    res.keep_alive(false);
    base::json::OrderedJson j;
    j["error"] = message;
    res.body() = j.dump();
    res.prepare_payload();
    stream.expires_after(std::chrono::seconds(5));
    auto [wec, wn] = co_await http::async_write(stream, res, kTok);
    beast::error_code ignored;
    // The send side is shut down even when the write failed, so the client sees the end of the
    // answer.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
    if (wec) co_return;
    stream.expires_after(std::chrono::seconds(2));
    std::array<char, 16 * 1024> sink;
    // Reading stops at 16 times the body limit, on any error, or at the 2-second deadline, so a
    // client that keeps sending cannot hold the connection.
    for (std::size_t drained = 0; drained < 16 * limit::kBodyBytes;) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTok);
      if (rec) break;
      drained += n;
    }
  }

  Task<void> serve_connection(tcp::socket sock) {
    beast::tcp_stream stream(std::move(sock));
    beast::flat_buffer buffer;
    for (;;) {
      // Each request gets the idle timeout, including the wait for its first byte, so a kept-alive
      // connection that sends nothing is dropped.
      stream.expires_after(limit::kIdleTimeout);
      // A fresh parser is made for each request, because a parser handles one message and its
      // limits must be set again.
      http::request_parser<http::string_body> parser;
      parser.header_limit(limit::kHeaderBytes);
      parser.body_limit(limit::kBodyBytes);
      auto [hec, hn] = co_await http::async_read_header(stream, buffer, parser, kTok);
      // Framing is checked after the header and before the body is read, so an ambiguous body is
      // never consumed.
      if (!hec) {
        if (auto fault = ambiguous_framing(parser)) {
          co_await refuse(stream, http::status::bad_request, *fault);
          co_return;
        }
      }
      // A header error skips the body read and goes through the same refusal handling as a body
      // error.
      auto [ec, n] =
          hec ? std::tuple{hec, hn} : co_await http::async_read(stream, buffer, parser, kTok);
      if (ec) {
        if (auto r = refusal(ec)) co_await refuse(stream, r->first, r->second);
        co_return;
      }
      auto req = parser.release();
      const std::string target(req.target());
      // Only the path counts, and the query is cut at "?", so "/api/ws?x=1" also upgrades. An
      // upgrade request to any other path goes to the API as a plain request.
      if (websocket::is_upgrade(req) && target.substr(0, target.find('?')) == "/api/ws") {
        co_await serve_socket(std::move(stream), std::move(req));
        co_return;
      }
      ApiRequest areq{req.method(), target, std::nullopt, std::string(req[http::field::content_type]),
                      std::move(req.body())};
      if (auto it = req.find(http::field::authorization); it != req.end())
        areq.authorization = std::string(it->value());
      ApiResponse reply = api->handle(areq);
      if (reply.file) {
        // After a file reply, a write error or a request without keep-alive ends the connection;
        // otherwise the next request is read.
        if (!co_await write_file_reply(stream, reply, req.version(), req.keep_alive()) || !req.keep_alive()) break;
        continue;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      set_headers(res, reply, req.keep_alive());
      res.body() = std::move(reply.body);
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, kTok);
      // The response's keep-alive follows the request's, as set in set_headers.
      if (wec || !res.keep_alive()) break;
    }
    beast::error_code ignored;
    // Only the send side is shut here; the socket closes when the stream is destroyed at the end
    // of the coroutine.
    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
  }

  template <typename Body>
  static void set_headers(http::response<Body>& res, const ApiResponse& reply, bool keep_alive) {
    res.set(http::field::server, "tarvo-directory");
    res.set(http::field::content_type, reply.content_type);
    // The extra headers come after Content-Type, and set replaces a field of the same name, so the
    // API can override it.
    for (const auto& [name, value] : reply.headers) res.set(name, value);
    res.keep_alive(keep_alive);
  }

  // Sends a file from disk a piece at a time, each piece with the idle time of its own: the
  // connection holds one piece's buffer, and one that stops reading is dropped however large the
  // file. False when the connection is to go.
  static Task<bool> write_file_reply(beast::tcp_stream& stream, ApiResponse& reply, unsigned version,
                                     bool keep_alive) {
    http::response<http::file_body> res{static_cast<http::status>(reply.status), version};
    set_headers(res, reply, keep_alive);
    beast::error_code ec;
    // The open file moves into the body, and reset reads its size. If that fails, the connection
    // ends with no reply.
    res.body().reset(std::move(reply.file->file), ec);
    if (ec) {
      service_log()->warn("sending a download: {}", ec.message());
      co_return false;
    }
    res.prepare_payload();
    http::response_serializer<http::file_body> sr{res};
    while (!sr.is_done()) {
      // The deadline restarts for each piece, so a large file sent to a slow client that keeps
      // reading is not cut off.
      stream.expires_after(limit::kIdleTimeout);
      auto [wec, n] = co_await http::async_write_some(stream, sr, kTok);
      if (wec) co_return false;
    }
    co_return true;
  }

  Task<void> serve_socket(beast::tcp_stream stream, http::request<http::string_body> req) {
    std::optional<std::string> authorization;
    if (auto it = req.find(http::field::authorization); it != req.end())
      authorization = std::string(it->value());
    auto session = api->authenticate(authorization);
    // A missing or bad token gets a 401 before any WebSocket handshake, and the connection then
    // closes.
    if (!session) {
      http::response<http::string_body> res{http::status::unauthorized, req.version()};
      res.set(http::field::content_type, "application/json");
      res.body() = R"({"error":"missing or invalid session token"})";
      res.keep_alive(false);
      res.prepare_payload();
      co_await http::async_write(stream, res, kTok);
      co_return;
    }
    auto conn = std::make_shared<SocketConn>(std::move(stream));
    // The HTTP idle deadline is removed, and the WebSocket's suggested server timeouts govern the
    // handshake and idle time instead.
    beast::get_lowest_layer(conn->ws).expires_never();
    conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    // An incoming message larger than kSocketMessageBytes fails the read and ends the socket.
    conn->ws.read_message_max(limit::kSocketMessageBytes);
    auto [aec] = co_await conn->ws.async_accept(req, kTok);
    if (aec) co_return;
    // The socket is registered only after the handshake succeeds, so nothing is pushed to a socket
    // that was never accepted.
    api->socket_opened(*session, conn);
    beast::flat_buffer buffer;
    for (;;) {
      // Clients send only keep-alive texts; nothing read needs an answer.
      auto [rec, n] = co_await conn->ws.async_read(buffer, kTok);
      if (rec) break;
      buffer.consume(buffer.size());
    }
    // The socket is closed before it is unregistered, so any push sent to it meanwhile is dropped.
    conn->close();
    api->socket_closed(*session, conn.get());
  }
};

DirectoryService::DirectoryService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<DirectoryService>> DirectoryService::start(ServiceOptions options) {
  TARVO_TRY(endpoint, parse_listen(options.listen));
  TARVO_TRY(store, Store::open(options.db_path));
  auto impl = std::make_unique<Impl>(std::move(options), std::move(store));
  boost::system::error_code ec;
  impl->acceptor.open(endpoint.protocol(), ec);
  // Each step runs only if the earlier ones succeeded, and the first error is reported along with
  // the listen text.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error::msg("listening on {}: {}", impl->options.listen, ec.message());
  if (!endpoint.address().is_loopback())
    service_log()->warn(
        "listening on {}, which is not loopback: this service is for development and tests "
        "and must not face a network",
        impl->options.listen);
  // The port is read back from the acceptor, so a request for port 0 reports the port the system
  // chose.
  impl->port = impl->acceptor.local_endpoint().port();
  const auto addr = endpoint.address();
  impl->base_url = fmt::format("http://{}:{}", addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string(),
                               impl->port);
  impl->api = std::make_unique<Api>(impl->store, impl->hub, impl->options, impl->base_url);
  // The accept loop is spawned before the thread starts, so run() has work waiting and does not
  // return at once.
  base::spawn(impl->io.get_executor(), impl->accept_loop());
  impl->thread = std::thread([io = &impl->io] { io->run(); });
  service_log()->info("directory service listening on {}", impl->base_url);
  return std::unique_ptr<DirectoryService>(new DirectoryService(std::move(impl)));
}

// Destroying the service stops it, which waits for the io thread to finish.
DirectoryService::~DirectoryService() { stop(); }

std::uint16_t DirectoryService::port() const { return impl_->port; }
const std::string& DirectoryService::base_url() const { return impl_->base_url; }

void DirectoryService::stop() {
  if (impl_->stopped) return;
  impl_->stopped = true;
  // The teardown is posted so that the acceptor and hub, which the io thread uses, are closed on
  // that thread. io.stop() then ends run(), and the join returns.
  asio::post(impl_->io, [impl = impl_.get()] {
    boost::system::error_code ignored;
    impl->acceptor.close(ignored);
    impl->hub.close_all();
    impl->io.stop();
  });
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace tarvo::directory
