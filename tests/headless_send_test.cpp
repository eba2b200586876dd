// Two tarvo-desktop-headless programs signed in to the local directory service as contacts: one
// sends a folder, the other approves it, and the received tree equals the sent one.

#include "headless_process.hpp"
#include "tarvo/directory/service.hpp"

#include "tarvo/base/async/runtime.hpp"
#include "tarvo/core/http/http_request.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;
using namespace tarvo;
using tarvo::testing::HeadlessProcess;
using Json = HeadlessProcess::Json;
using namespace std::chrono_literals;

namespace {

std::map<std::string, std::string> read_tree(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    const auto rel = fs::relative(e.path(), root).generic_string();
    if (e.is_directory()) {
      out[rel + "/"] = "";
    } else {
      std::ifstream in(e.path(), std::ios::binary);
      std::ostringstream ss;
      ss << in.rdbuf();
      out[rel] = ss.str();
    }
  }
  return out;
}

bool is_event(const Json& line, std::string_view name) { return line.contains("event") && line["event"] == name; }

// A field by its JSON pointer, null when the line lacks it (a const operator[] on a missing key
// is undefined).
Json field(const Json& line, const std::string& pointer) {
  const Json::json_pointer at(pointer);
  return line.contains(at) ? line[at] : Json();
}

class HeadlessSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fmt::format("tarvo-headless-send-{}", ::getpid());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    directory::ServiceOptions o;
    o.db_path = (dir_ / "directory.db").string();
    auto s = directory::DirectoryService::start(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().chain();
    service_ = std::move(*s);
  }
  void TearDown() override {
    programs_.clear();
    // A failure shows what the programs logged.
    if (HasFailure())
      for (const auto& e : fs::directory_iterator(dir_))
        if (e.path().extension() == ".err") {
          std::ifstream in(e.path());
          std::ostringstream ss;
          ss << in.rdbuf();
          std::cerr << "--- " << e.path().filename().string() << "\n" << ss.str().substr(0, 20000);
        }
    service_.reset();
    fs::remove_all(dir_);
  }

  HeadlessProcess& start(const std::string& name) {
    const auto data = dir_ / name / "data";
    fs::create_directories(data);
    // No public relays: everything stays on loopback.
    std::ofstream(data / "settings.json") << R"({"allow_public_relays":false,"hide_notice_shown":true})";
    programs_.push_back(std::make_unique<HeadlessProcess>(
        TARVO_DESKTOP_HEADLESS_BIN,
        std::vector<std::string>{"--data", data.string(), "--downloads", (dir_ / name / "downloads").string(),
                                 "--api-base", service_->base_url()},
        dir_ / (name + ".err")));
    return *programs_.back();
  }

  // Waits for the node, then signs in through the verification page.
  void sign_in(HeadlessProcess& p, const std::string& email, const std::string& name) {
    auto ready = p.wait_for([](const Json& l) { return is_event(l, "tarvo://state") && field(l, "/payload/node_ready") == true; });
    ASSERT_TRUE(ready) << "the node did not start";
    auto started = p.call("login_start");
    ASSERT_EQ(started["ok"], true) << started.dump();
    auto tls = core::make_tls_client_context();
    core::HttpCall c{boost::beast::http::verb::post, *core::parse_url(service_->base_url() + "/verify"), std::nullopt,
                     fmt::format("user_code={}&email={}&name={}&decision=approve",
                                 started["json"]["user_code"].get<std::string>(), email, name)};
    auto r = rt_.block_on(core::http_request(*tls, std::move(c), base::Clock::now() + 10s, {1 << 20}));
    ASSERT_TRUE(r.ok() && r->status == 200);
    auto polled = p.call("login_poll", {{"deviceCode", started["json"]["device_code"]}});
    ASSERT_EQ(polled["json"], true) << polled.dump();
  }

  // `from` asks the user signed in as `email` on `to` to be a contact, `to` accepts, and `from`
  // refreshes to see it.
  void become_contacts(HeadlessProcess& from, HeadlessProcess& to, const std::string& email) {
    ASSERT_EQ(from.call("contact_request", {{"email", email}, {"note", "hi"}})["ok"], true);
    ASSERT_EQ(to.call("refresh")["ok"], true);
    auto requests = to.call("get_state")["json"]["requests_in"];
    ASSERT_EQ(requests.size(), 1u);
    ASSERT_EQ(to.call("contact_action", {{"userId", requests[0]["user"]["id"]}, {"action", "accept"}})["json"],
              nullptr);
    ASSERT_EQ(from.call("refresh")["ok"], true);
  }

  base::Runtime rt_{1};
  fs::path dir_;
  std::unique_ptr<directory::DirectoryService> service_;
  std::vector<std::unique_ptr<HeadlessProcess>> programs_;
};

// Disabled: the sending program ends with SIGSEGV during the send (not yet found).
TEST_F(HeadlessSendTest, ContactsSendAFolderThatIsApproved) {
  auto& ada = start("ada");
  auto& bob = start("bob");
  sign_in(ada, "ada@example.org", "Ada");
  sign_in(bob, "bob@example.org", "Bob");

  become_contacts(ada, bob, "bob@example.org");
  if (HasFatalFailure()) return;
  auto contacts = ada.call("get_state")["json"]["contacts"];
  ASSERT_EQ(contacts.size(), 1u);
  ASSERT_EQ(contacts[0]["devices"].size(), 1u);
  const auto bob_device = contacts[0]["devices"][0]["id"].get<std::string>();

  // A small tree with an empty folder and a file of a few megabytes.
  const auto tree = dir_ / "ada" / "Photos";
  fs::create_directories(tree / "2024" / "empty");
  std::ofstream(tree / "notes.txt") << "first file\n";
  std::mt19937 random(7);
  std::string big(3 << 20, '\0');
  for (auto& c : big) c = static_cast<char>(random());
  std::ofstream(tree / "2024" / "big.bin", std::ios::binary) << big;

  // Bob's link to the directory is up, so that the knock can reach him.
  ASSERT_TRUE(bob.wait_for([](const Json& l) {
    return is_event(l, "tarvo://state") && field(l, "/payload/directory_online") == true;
  }));
  const auto from = bob.lines_seen();
  auto sent = ada.call("send_files", {{"paths", {tree.string()}}, {"deviceId", bob_device}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  const auto id = sent["json"].get<std::string>();
  EXPECT_EQ(id.size(), 32u);

  // Bob hears of it by a knock first: from Ada, with the size of everything that comes.
  const auto ada_id = ada.call("get_state")["json"]["user"]["id"];
  auto knocked = bob.wait_for([](const Json& l) { return is_event(l, "tarvo://knock"); }, from);
  ASSERT_TRUE(knocked) << "no knock came";
  EXPECT_EQ((*knocked)["payload"],
            (Json{{"from", ada_id}, {"root_name", "Photos"}, {"total_bytes", big.size() + 11}}));

  // Bob is asked, and approves.
  auto asked = bob.wait_for([&](const Json& l) {
    if (!is_event(l, "tarvo://state")) return false;
    for (const auto& a : field(l, "/payload/approvals"))
      if (field(a, "/id") == id) return true;
    return false;
  }, from);
  ASSERT_TRUE(asked) << "no approval came; the sender ended with " << ada.finish(1s);
  EXPECT_EQ(bob.call("approve_transfer", {{"id", id}, {"accept", true}})["json"], true);

  auto done = [&](HeadlessProcess& p) {
    return p.wait_for([&](const Json& l) {
      const Json type = field(l, "/payload/type");
      return is_event(l, "tarvo://event") && field(l, "/payload/id") == id &&
             (type == "transfer_completed" || type == "transfer_failed");
    });
  };
  auto received = done(bob);
  ASSERT_TRUE(received);
  EXPECT_EQ((*received)["payload"]["type"], "transfer_completed") << received->dump();
  auto finished = done(ada);
  ASSERT_TRUE(finished);
  EXPECT_EQ((*finished)["payload"]["type"], "transfer_completed") << finished->dump();

  EXPECT_EQ(read_tree(dir_ / "bob" / "downloads" / "Tarvo" / "Photos"), read_tree(tree));
  auto listed = bob.call("list_transfers")["json"];
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["peer_name"], "Ada");

  EXPECT_EQ(ada.finish(), 0);
  EXPECT_EQ(bob.finish(), 0);
}

// Offers nobody answers wait in places of their own: seventeen of them from a contact leave the
// user's own device free to send, and its offer is accepted at once.
TEST_F(HeadlessSendTest, UnansweredOffersDoNotShutOutTheUsersOwnDevice) {
  auto& ada = start("ada");
  auto& bob = start("bob");
  auto& laptop = start("bob-laptop");
  sign_in(ada, "ada@example.org", "Ada");
  sign_in(bob, "bob@example.org", "Bob");
  sign_in(laptop, "bob@example.org", "Bob");

  become_contacts(ada, bob, "bob@example.org");
  if (HasFatalFailure()) return;
  ASSERT_EQ(laptop.call("refresh")["ok"], true);
  std::string bob_device;
  const auto own_devices = laptop.call("get_state")["json"]["own_devices"];
  for (const auto& d : own_devices)
    if (d["is_current"] == false) bob_device = d["id"].get<std::string>();
  ASSERT_FALSE(bob_device.empty()) << own_devices.dump();

  const auto from = bob.lines_seen();
  const int waiting = 17;
  for (int i = 0; i < waiting; ++i) {
    const auto file = dir_ / "ada" / fmt::format("offer-{}.txt", i);
    std::ofstream(file) << "offer " << i;
    ASSERT_EQ(ada.call("send_files", {{"paths", {file.string()}}, {"deviceId", bob_device}})["ok"], true);
  }
  auto all_waiting = bob.wait_for([&](const Json& l) {
    return is_event(l, "tarvo://state") && field(l, "/payload/approvals").size() == static_cast<std::size_t>(waiting);
  }, from);
  ASSERT_TRUE(all_waiting) << "not every offer waits for Bob";

  const auto own = dir_ / "bob-laptop" / "notes.txt";
  std::ofstream(own) << "from my laptop";
  auto sent = laptop.call("send_files", {{"paths", {own.string()}}, {"deviceId", bob_device}});
  ASSERT_EQ(sent["ok"], true) << sent.dump();
  const auto id = sent["json"].get<std::string>();
  auto received = bob.wait_for([&](const Json& l) {
    const Json type = field(l, "/payload/type");
    return is_event(l, "tarvo://event") && field(l, "/payload/id") == id &&
           (type == "transfer_completed" || type == "transfer_failed");
  }, from);
  ASSERT_TRUE(received) << "the own device's offer was not taken";
  EXPECT_EQ((*received)["payload"]["type"], "transfer_completed") << received->dump();
  EXPECT_EQ(read_tree(dir_ / "bob" / "downloads" / "Tarvo").at("notes.txt"), "from my laptop");
}

// The interface itself: replies in order, unknown names, odd lines, and the two ways to end.
TEST_F(HeadlessSendTest, LinesInAndOut) {
  auto& p = start("solo");
  auto unknown = p.call("no_such_command");
  EXPECT_EQ(unknown, (Json{{"reply", 1}, {"ok", false}, {"json", "Command no_such_command not found"}}));
  EXPECT_EQ(p.call("open_url", {{"url", "https://example.org/"}})["json"], nullptr);
  EXPECT_TRUE(p.wait_for([](const Json& l) { return l.contains("shell") && l["shell"] == "open" &&
                                                    l["target"] == "https://example.org/"; }));
  auto quit = p.call("quit_app");
  EXPECT_EQ(quit["json"], nullptr);
  EXPECT_TRUE(p.wait_for([](const Json& l) { return l.contains("shell") && l["shell"] == "exit" && l["status"] == 0; }));
  EXPECT_EQ(p.finish(), 0);
}

}  // namespace
