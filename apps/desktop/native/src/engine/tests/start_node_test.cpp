// The node start against the local directory service on a loopback port.

#include "tarvo/desktop/engine/start_node.hpp"
#include "directory_fixture.hpp"
#include "tarvo/base/async/race.hpp"
#include "tarvo/desktop/engine/snapshot.hpp"

using namespace tarvo;
using namespace tarvo::desktop;
using namespace tarvo::desktop::testing;
using namespace std::chrono_literals;
using Mode = net::RelayConfig::Mode;

namespace {

struct Started {
  TestEngine t;
  base::Result<void> result;
};

class StartNodeTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The refresh and presence link a stored session starts end with the test.
    for (auto& engine : engines_) runtime().block_on(engine->shutdown());
  }

  // The directory service with this relay list; its base URL.
  std::string directory(std::vector<std::string> relays) {
    directory::ServiceOptions o;
    o.db_path = (dir_ / fmt::format("directory-{}.db", services_.size())).string();
    o.relays = std::move(relays);
    auto s = directory::DirectoryService::start(std::move(o));
    EXPECT_TRUE(s.ok()) << s.error().chain();
    services_.push_back(std::move(*s));
    return services_.back()->base_url();
  }

  // An engine whose settings file holds `settings` plus a key this program does not know, which
  // stays in the file until the settings are written again.
  TestEngine engine_with(const std::string& name, const std::string& settings) {
    auto data = dir_ / name;
    write_text(data / "settings.json", settings.substr(0, settings.size() - 1) + R"(,"extra":1})");
    auto t = make_engine(data);
    if (t.engine) engines_.push_back(t.engine);
    return t;
  }

  bool rewritten(const Engine& engine) {
    return read_text(engine.settings.path()).find("extra") == std::string::npos;
  }

  TempDir dir_;
  std::vector<std::unique_ptr<directory::DirectoryService>> services_;
  std::vector<std::shared_ptr<Engine>> engines_;
};

// A settings file's text with these values.
std::string settings_text(const std::string& api_base, const std::string& relays, bool allow_public = true,
                          const std::string& token = "null") {
  return fmt::format(R"({{"api_base":"{}","relays":{},"allow_public_relays":{},"token":{},"hide_notice_shown":true}})",
                     api_base, relays, allow_public, token);
}

// The next engine event of this kind, or nothing within the time.
template <typename Kind>
std::optional<Kind> next_event(core::EventReceiver& events) {
  return runtime().block_on([&]() -> base::Task<std::optional<Kind>> {
    for (;;) {
      auto next = co_await base::race(events.recv(), base::sleep(20s));
      if (next.index() == 1 || !std::get<0>(next)) co_return std::nullopt;
      if (auto* k = std::get_if<Kind>(&std::get<0>(next)->kind)) co_return *k;
    }
  }());
}

}  // namespace

TEST_F(StartNodeTest, RelayChoiceFromTheDirectoryOrTheSavedList) {
  const std::string offline = "http://127.0.0.1:1";
  const std::string relay = "https://relay.example.org/", saved = "https://saved.example/";
  struct Case {
    const char* name;
    std::string api_base;
    std::string saved_relays;
    bool allow_public;
    net::RelayConfig expected;
    bool rewritten;
    std::vector<std::string> relays_after;
  };
  const Case cases[] = {
      {"directory list replaces an empty one", directory({relay}), "[]", true,
       {Mode::list, {{relay}}}, true, {relay}},
      {"the same list is saved again", directory({relay}), R"(["https://relay.example.org/"])", true,
       {Mode::list, {{relay}}}, true, {relay}},
      {"an empty directory list keeps the saved one", directory({}), R"(["https://saved.example/"])", true,
       {Mode::list, {{saved}}}, false, {saved}},
      {"offline with a saved list", offline, R"(["https://saved.example/"])", true,
       {Mode::list, {{saved}}}, false, {saved}},
      {"offline, public relays allowed", offline, "[]", true, {Mode::preset, {}}, false, {}},
      {"offline, public relays refused", offline, "[]", false, {Mode::off, {}}, false, {}},
      {"no text of the list is a URL", directory({"not a url", "::"}), "[]", true, {Mode::list, {}}, true,
       {"not a url", "::"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = engine_with(fmt::format("case-{}", n++), settings_text(c.api_base, c.saved_relays, c.allow_public));
    ASSERT_TRUE(t.engine);
    auto r = runtime().block_on(start_node(t.engine));
    ASSERT_TRUE(r.ok()) << r.error().chain();
    ASSERT_TRUE(t.engine->node());
    EXPECT_EQ(t.engine->node()->endpoint().relays(), c.expected);
    EXPECT_EQ(rewritten(*t.engine), c.rewritten);
    EXPECT_EQ(t.engine->settings.copy().relays, c.relays_after);
    EXPECT_EQ(Settings::load(t.engine->settings.path()).relays, c.relays_after);

    auto states = t.app->payloads("tarvo://state");
    ASSERT_EQ(states.size(), 1u);
    EXPECT_NE(states[0].find(R"("node_ready":true)"), std::string::npos);
    EXPECT_TRUE(t.app->notices().empty());  // shown before, on an earlier start
    EXPECT_TRUE(t.engine->tasks.empty());   // nobody is signed in: no refresh
  }
}

TEST_F(StartNodeTest, FirstStartShowsTheNoticeAndASessionStartsTheRefresh) {
  auto t = engine_with("signed-in", fmt::format(R"({{"api_base":"{}"}})", directory({})));
  ASSERT_TRUE(t.engine);
  dt::HttpConn http(services_.back()->port());
  const auto ann = sign_in(http, "ann@example.org", "Ann", t.engine->endpoint_id());
  begin_session(*t.engine, ann.token, ann.user, ann.device_id);

  auto r = runtime().block_on(start_node(t.engine));
  ASSERT_TRUE(r.ok()) << r.error().chain();
  EXPECT_EQ(t.app->notices().size(), 1u);
  EXPECT_TRUE(Settings::load(t.engine->settings.path()).hide_notice_shown);
  // The program's transfers keep as many files in flight as the node's own.
  EXPECT_EQ(t.engine->node()->state()->parallel_files, core::NodeOptions{}.parallel_files);
  // The refresh reaches the directory, and the presence link follows it.
  EXPECT_TRUE(eventually([&] {
    const auto me = t.engine->account.copy().me;
    return me && me->user.email == "ann@example.org";
  }));
  EXPECT_TRUE(eventually([&] { return t.engine->account.copy().directory_online; }));
}

TEST_F(StartNodeTest, ASecondStartFailsAndTheFirstNodeKeepsServing) {
  auto t = engine_with("twice", settings_text(directory({"https://relay.example.org/"}), "[]"));
  ASSERT_TRUE(t.engine);
  ASSERT_TRUE(runtime().block_on(start_node(t.engine)).ok());
  auto first = t.engine->node();

  t.engine->settings.change([](Settings& s) { s.relays.clear(); });
  auto again = runtime().block_on(start_node(t.engine));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "node already started");
  EXPECT_EQ(t.engine->node(), first);
  // The directory was asked again and its list saved again.
  EXPECT_EQ(t.engine->settings.copy().relays, std::vector<std::string>{"https://relay.example.org/"});
  EXPECT_EQ(t.app->payloads("tarvo://state").size(), 1u);

  // A sender reaches the first node, whose offer handler answers.
  auto [tx, rx] = base::make_channel<core::Event>(core::kEventChannelCapacity);
  const auto key = net::SecretKey::generate();
  auto sender = plain_node(key, tx);
  ASSERT_TRUE(sender);
  write_text(dir_ / "file.txt", "hello");
  auto sent = runtime().block_on(sender->send(loopback_addr(*first), {dir_ / "file.txt"}));
  ASSERT_TRUE(sent.ok()) << sent.error().chain();

  auto offer = next_event<core::Event::IncomingOffer>(t.events);
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->peer, key.public_key().to_string());
  EXPECT_FALSE(offer->accepted);
  runtime().block_on(sender->shutdown());
}
