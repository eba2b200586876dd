#pragma once
// Engines signed in to the local directory service on a loopback port, with accounts made
// through its verification page and contacts made through its API.

#include "tarvo/base/async/time.hpp"
#include "tarvo/desktop/engine/account_refresh.hpp"
#include "tarvo/desktop/testing/engine_fixture.hpp"
#include "tarvo/directory/service.hpp"
#include "tarvo/directory/testing/raw_http.hpp"

#include <chrono>
#include <functional>
#include <thread>

namespace tarvo::desktop::testing {

namespace dt = tarvo::directory::testing;
using namespace std::chrono_literals;

struct Account {
  std::string token;
  core::UserInfo user;
  std::string device_id;
};

// Polls `done` until it holds or ten seconds have passed; whether it held.
inline bool eventually(const std::function<bool()>& done) {
  const auto until = base::Clock::now() + 10s;
  while (!done()) {
    if (base::Clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A device of the account with this e-mail address (made on first use), signed in through the
// service's verification page.
inline Account sign_in(dt::HttpConn& http, const std::string& email, const std::string& name,
                       const std::string& device_id = new_device_id()) {
  dt::StartedSignIn started;
  EXPECT_EQ(dt::start_sign_in(http, device_id, started).status, 200u);
  EXPECT_EQ(dt::approve(http, started.user_code, email, name).status, 200u);
  auto r = dt::poll(http, started.device_code);
  EXPECT_EQ(r.status, 200u) << r.body;
  auto j = r.json();
  EXPECT_EQ(j.value("status", ""), "approved") << r.body;
  const auto& u = j["user"];
  return {j.value("token", ""), {u.value("id", ""), u.value("email", ""), u.value("name", ""), false}, device_id};
}

class DirectoryFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    directory::ServiceOptions o;
    o.db_path = (dir_ / "directory.db").string();
    o.limits = limits_;
    auto s = directory::DirectoryService::start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().chain();
    service_ = std::move(*s);
    http_.emplace(service_->port());
  }
  void TearDown() override {
    for (auto& e : engines_) runtime().block_on(e->shutdown());
  }

  Account account(const std::string& email, const std::string& name,
                  const std::string& device_id = new_device_id()) {
    return sign_in(*http_, email, name, device_id);
  }

  // An engine of its own data folder, pointed at the service.
  TestEngine engine(const std::string& name, Timings timings = {}) {
    write_text(dir_ / name / "settings.json",
               fmt::format(R"({{"api_base":"{}","hide_notice_shown":true}})", service_->base_url()));
    auto t = make_engine(dir_ / name, timings);
    if (t.engine) engines_.push_back(t.engine);
    return t;
  }
  // The same, signed in as a device of this account.
  std::pair<TestEngine, Account> signed_in(const std::string& name, const std::string& email,
                                           const std::string& user_name, Timings timings = {}) {
    auto t = engine(name, timings);
    auto a = account(email, user_name, t.engine->endpoint_id());
    begin_session(*t.engine, a.token, a.user, a.device_id);
    return {std::move(t), std::move(a)};
  }

  // `from` asks `to`, and `to` accepts.
  void make_contacts(const Account& from, const Account& to) {
    EXPECT_EQ(http_->post("/api/contacts/request", {{"email", to.user.email}, {"note", nullptr}}, from.token).status, 200u);
    EXPECT_EQ(contact_action(to, from, "accept"), 200u);
  }
  unsigned contact_action(const Account& by, const Account& other, const std::string& action) {
    return http_->call(boost::beast::http::verb::post, "/api/contacts/" + other.user.id + "/" + action, by.token).status;
  }

  core::Limits limits_{10ull << 30, 10, 20, 0, 0};
  TempDir dir_;
  std::unique_ptr<directory::DirectoryService> service_;
  std::optional<dt::HttpConn> http_;
  std::vector<std::shared_ptr<Engine>> engines_;
};

}  // namespace tarvo::desktop::testing
