#pragma once
// What the command tests share: the local directory service, an engine on a recording AppHandle
// whose settings point at it, and calls through the dispatcher that wait for their one answer.

#include "tarvo/desktop/commands/dispatch.hpp"
#include "tarvo/desktop/testing/engine_fixture.hpp"
#include "tarvo/directory/service.hpp"

#include "tarvo/core/http/http_request.hpp"

#include <chrono>
#include <future>

namespace tarvo::desktop::testing {

using namespace std::chrono_literals;

struct Answer {
  bool ok = false;
  base::json::OrderedJson json;  // the result, or the error text as a JSON string
  std::string text() const { return json.is_string() ? json.get<std::string>() : json.dump(); }
};

// Calls through the dispatcher and waits for the answer.
inline Answer call(CommandState& state, const std::string& name,
                   base::json::Json args = base::json::Json::object()) {
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  CommandReply reply([promise](bool ok, std::string json) {
    promise->set_value({ok, base::json::OrderedJson::parse(json)});
  });
  EXPECT_TRUE(dispatch_command(state, CommandCall{name, std::move(args), reply})) << name;
  if (future.wait_for(30s) != std::future_status::ready) {
    ADD_FAILURE() << name << " gave no answer";
    return {};
  }
  return future.get();
}

class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory::ServiceOptions o;
    o.db_path = (dir_ / "directory.db").string();
    o.sign_in_interval_secs = 1;
    o.downloads_dir = (dir_ / "feed").string();
    fs::create_directories(dir_ / "feed");
    auto s = directory::DirectoryService::start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().chain();
    service_ = std::move(*s);
    device_ = &add_device("device");
  }
  void TearDown() override {
    for (auto& d : devices_) {
      runtime().block_on(d->state.tasks.join_all());
      runtime().block_on(d->t.engine->shutdown());
    }
  }

  struct Device {
    TestEngine t;
    CommandState state{runtime().executor()};
    Answer operator()(const std::string& name, base::json::Json args = base::json::Json::object()) {
      return call(state, name, std::move(args));
    }
    Engine& engine() { return *t.engine; }
    RecordingAppHandle& app() { return *t.app; }
  };

  // An engine on its own data folder, managed for the commands, its settings on this service.
  Device& add_device(const std::string& name, Timings timings = short_timings()) {
    auto data = dir_ / name;
    write_text(data / "settings.json",
               fmt::format(R"({{"api_base":"{}","allow_public_relays":false,"hide_notice_shown":true}})",
                           service_->base_url()));
    auto& d = *devices_.emplace_back(std::make_unique<Device>());
    d.t = make_engine(data, timings);
    d.state.manage(d.t.engine);
    return d;
  }

  static Timings short_timings() {
    Timings t;
    t.publish_wait = 10ms;
    return t;
  }

  // A browser that answers the verification page for the code.
  void approve_sign_in(const std::string& user_code, const std::string& email, const std::string& name,
                       const std::string& decision = "approve") {
    auto tls = core::make_tls_client_context();
    core::HttpCall c{boost::beast::http::verb::post, *core::parse_url(service_->base_url() + "/verify"),
                     std::nullopt,
                     fmt::format("user_code={}&email={}&name={}&decision={}", user_code, email, name, decision)};
    auto r = runtime().block_on(core::http_request(*tls, std::move(c), base::Clock::now() + 10s, {1 << 20}));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    EXPECT_EQ(r->status, 200u) << r->text();
  }

  // Signs the device in through login_start, the verification page and login_poll.
  void sign_in(Device& d, const std::string& email, const std::string& name) {
    auto started = d("login_start");
    ASSERT_TRUE(started.ok) << started.text();
    approve_sign_in(started.json["user_code"].get<std::string>(), email, name);
    auto polled = d("login_poll", {{"deviceCode", started.json["device_code"]}});
    ASSERT_TRUE(polled.ok) << polled.text();
    ASSERT_EQ(polled.json, true);
  }

  TempDir dir_;
  std::unique_ptr<directory::DirectoryService> service_;
  std::vector<std::unique_ptr<Device>> devices_;
  Device* device_ = nullptr;
};

}  // namespace tarvo::desktop::testing
