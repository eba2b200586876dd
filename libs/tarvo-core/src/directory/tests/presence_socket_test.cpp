/*
 * Tests the presence socket task, which holds a websocket to the directory, forwards parsed events
 * into a channel and pauses between connection attempts. A loopback server on its own thread plays
 * a fixed script of messages, and the first test reads the channel until four events arrive or
 * five seconds pass. The second test stops the task while it sits in an injected pause, with and
 * without a session token. It checks that cancellation cuts the pause short and that the channel
 * ends up closed.
 */
#include "tarvo/core/directory/presence_socket.hpp"

#include "tarvo/base/async/race.hpp"
#include "tarvo/base/async/runtime.hpp"
#include "tarvo/base/async/task_set.hpp"
#include "tarvo/base/async/time.hpp"
#include "tarvo/base/async/wake_signal.hpp"

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gtest/gtest.h>

#include <thread>

using namespace tarvo;
using namespace tarvo::core;
namespace ev = tarvo::core::directory_event;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// One websocket connection on loopback, scripted: it records the handshake's Authorization and
// the first message, sends the given messages (text, or binary when marked), then closes.
class ScriptedSocketServer {
 public:
  struct Message {
    std::string data;
    bool binary = false;
  };

  // Port 0 lets the OS choose a free port. Listening starts before the thread, so a client that
  // connects at once is queued until accept.
  explicit ScriptedSocketServer(std::vector<Message> script) : script_(std::move(script)) {
    acceptor_.open(tcp::v4());
    acceptor_.bind(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
    acceptor_.listen();
    thread_ = std::thread([this] { serve(); });
  }
  // The destructor waits for serve to return.
  ~ScriptedSocketServer() { thread_.join(); }

  std::string base() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }

  std::string authorization;
  std::string first_message;

 private:
  // The handshake request is read by hand so its Authorization header can be kept before
  // accept(req) completes the upgrade.
  void serve() {
    boost::system::error_code ec;
    tcp::socket sock(io_);
    acceptor_.accept(sock, ec);
    if (ec) return;
    websocket::stream<tcp::socket> ws(std::move(sock));
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    boost::beast::http::request<boost::beast::http::string_body> req;
    boost::beast::flat_buffer buffer;
    boost::beast::http::read(ws.next_layer(), buffer, req, ec);
    if (ec) return;
    authorization = std::string(req[boost::beast::http::field::authorization]);
    ws.accept(req, ec);
    if (ec) return;
    boost::beast::flat_buffer in;
    // The client's first message is read before the script is sent.
    ws.read(in, ec);
    first_message = boost::beast::buffers_to_string(in.data());
    for (const auto& m : script_) {
      // Each scripted message goes out as a text or binary frame, as its flag says.
      ws.binary(m.binary);
      ws.write(boost::asio::buffer(m.data), ec);
    }
    // A normal close ends the connection, which the client reports as Disconnected.
    ws.close(websocket::close_code::normal, ec);
    // Drain until the client's close answer.
    while (!ec) ws.read(in, ec);
  }

  std::vector<Message> script_;
  boost::asio::io_context io_;
  tcp::acceptor acceptor_{io_};
  std::thread thread_;
};

}  // namespace

TEST(PresenceSocket, ForwardsEventsInOrderAndIgnoresTheRest) {
  // ping is not an event, the non-JSON text is dropped, the binary frame is dropped even though it
  // holds a valid notice, and key order does not matter for the second notice.
  ScriptedSocketServer server({
      {R"({"type":"notice","text":"one"})"},
      {R"({"type":"ping"})"},
      {"not json"},
      {R"({"type":"notice","text":"binary"})", true},
      {R"({"text":"two","type":"notice"})"},
  });
  base::Runtime rt(2);
  auto client = *DirectoryClient::create(server.base(), "tok");
  auto [tx, rx] = base::make_channel<DirectoryEvent>(128);
  base::CancellationToken stop;
  base::TaskSet<void> owner(rt.executor(), "the test");
  spawn_presence_socket(owner, client, std::move(tx), stop);

  std::vector<DirectoryEvent> got;
  rt.block_on([&]() -> base::Task<void> {
    // Four events are expected: Connected, two notices and Disconnected. A five-second timeout or
    // a closed channel ends the loop early, so a missing event shows up in the comparison instead
    // of hanging the test.
    while (got.size() < 4) {
      auto r = co_await base::race(rx.recv(), base::sleep(5s));
      if (r.index() == 1 || !std::get<0>(r)) break;
      got.push_back(*std::get<0>(r));
    }
  }());
  stop.cancel();
  const std::vector<DirectoryEvent> want = {ev::Connected{}, ev::Notice{"one"}, ev::Notice{"two"},
                                            ev::Disconnected{}};
  EXPECT_EQ(got, want);
  EXPECT_EQ(server.authorization, "Bearer tok");
  // The first message is the keep-alive, sent right after Connected.
  EXPECT_EQ(server.first_message, R"({"type":"ping"})");
}

TEST(PresenceSocket, StopEndsTheTaskWhileItWaits) {
  // Plain ws beyond loopback is refused, so the first waits for a reconnect; the second has no
  // session token and polls for one.
  for (std::optional<std::string> token : {std::optional<std::string>("tok"), std::optional<std::string>()}) {
    SCOPED_TRACE(token.value_or("no token"));
    base::Runtime rt(2);
    auto client = *DirectoryClient::create("http://192.0.2.1:9", "tok");
    // Replaces the session token: the first pass keeps one, the second clears it.
    client->set_client_token(token);
    auto [tx, rx] = base::make_channel<DirectoryEvent>(128);
    base::CancellationToken stop;
    // Every pause says that it began and lasts longer than the test.
    base::WakeSignal paused;
    // Passed to the task as its pause. It signals paused on entry and then sleeps an hour, so the
    // task stays in the pause until it is stopped.
    auto long_pause = [paused](base::Clock::duration) -> base::Task<void> {
      paused.notify();
      co_await base::sleep(1h);
    };
    base::TaskSet<void> owner(rt.executor(), "the test");
    owner.spawn(presence_socket_task(client, std::move(tx), stop, long_pause));
    // Waits up to ten seconds for the task to enter its first pause.
    auto in_pause = rt.block_on([&]() -> base::Task<bool> {
      auto r = co_await base::race(paused.notified(), base::sleep(10s));
      co_return r.index() == 0;
    }());
    ASSERT_TRUE(in_pause);
    stop.cancel();
    // After cancel, join_all must finish within ten seconds. Otherwise the set is shut down before
    // the failure is reported.
    auto ended = rt.block_on([&]() -> base::Task<bool> {
      auto r = co_await base::race(owner.join_all(), base::sleep(10s));
      co_return r.index() == 0;
    }());
    if (!ended) {
      rt.block_on(owner.shutdown());
      FAIL() << "the pause did not give way to the stop";
    }
    // Nothing was ever sent, and with the task gone the channel is closed.
    EXPECT_EQ(rt.block_on(rx.recv()), std::nullopt);
  }
}
