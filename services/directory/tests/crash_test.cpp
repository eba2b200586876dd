// The service killed (SIGKILL) in the middle of contact and device writes, again and again:
// afterwards every acknowledged change is there whole, and no change is there by halves.

#include "service_process.hpp"
#include "sqlite_db.hpp"
#include "tarvo/directory/testing/raw_http.hpp"
#include "temp_db.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

using namespace tarvo::directory;
using namespace tarvo::directory::testing;
using Verb = boost::beast::http::verb;

namespace {

// What the database says about the two things the load changes.
struct Seen {
  std::string ann_to_bob;  // contact status, "" for no row
  std::string bob_to_ann;
  bool spare_device = false;
  bool spare_session = false;
  std::int64_t orphan_sessions = 0;
};

// The first column of the first row, "" when there is none.
std::string first_text(Database& db, const std::string& sql,
                       std::initializer_list<std::string> params) {
  auto s = db.prepare(sql);
  EXPECT_TRUE(s.ok());
  int i = 0;
  for (const auto& p : params) s->bind(++i, p);
  auto row = s->step();
  return row.ok() && *row ? s->text(0) : "";
}

Seen look(const std::string& path, const SignedIn& ann, const SignedIn& bob,
          const std::string& spare) {
  auto db = Database::open(path);
  EXPECT_TRUE(db.ok());
  const std::string contact = "SELECT status FROM contacts WHERE user_id = ?1 AND other_id = ?2";
  Seen seen;
  seen.ann_to_bob = first_text(*db, contact, {ann.user_id, bob.user_id});
  seen.bob_to_ann = first_text(*db, contact, {bob.user_id, ann.user_id});
  seen.spare_device = !first_text(*db, "SELECT id FROM devices WHERE id = ?1", {spare}).empty();
  seen.spare_session =
      !first_text(*db, "SELECT device_id FROM sessions WHERE device_id = ?1", {spare}).empty();
  auto orphans = db->prepare(
      "SELECT COUNT(*) FROM sessions s WHERE NOT EXISTS (SELECT 1 FROM devices d "
      "WHERE d.id = s.device_id AND d.user_id = s.user_id)");
  EXPECT_TRUE(orphans.ok() && orphans->step().ok());
  seen.orphan_sessions = orphans->integer(0);
  return seen;
}

// What the load has changed: the contact between ann and bob goes round (asked, accepted,
// removed), and carl's spare device comes and goes.
enum class Relation { none, asked, accepted };

struct State {
  Relation relation = Relation::none;
  bool spare = false;
  bool operator==(const State&) const = default;
};

std::pair<std::string, std::string> rows_of(Relation r) {
  switch (r) {
    case Relation::none:
      return {"", ""};
    case Relation::asked:
      return {"pending_out", "pending_in"};
    case Relation::accepted:
      return {"accepted", "accepted"};
  }
  return {};
}

// One round's writes in order, each with the state it leaves.
struct Plan {
  std::vector<std::string> requests;
  std::vector<State> after;
};

}  // namespace

TEST(CrashTest, KillsMidWriteLeaveOnlyWholeChanges) {
  const TempDb temp;
  const std::string db = temp.path();

  SignedIn ann, bob, carl;
  const std::string spare = new_device_id();
  {
    auto setup = ServiceProcess::start(db);
    ASSERT_TRUE(setup);
    HttpConn http(setup->port());
    auto a = sign_in(http, "ann@example.org"), b = sign_in(http, "bob@example.org"),
         c = sign_in(http, "carl@example.org");
    ASSERT_TRUE(a && b && c);
    ann = *a, bob = *b, carl = *c;
  }

  // Contact writes and, between them, the spare device's poll (device, session and sign-in
  // at once) and removal (device and sessions).
  auto plan_from = [&](State st, const std::vector<std::string>& device_codes) {
    Plan plan;
    auto add = [&](std::string request, State next) {
      plan.requests.push_back(std::move(request));
      plan.after.push_back(st = next);
    };
    auto contact_write = [&] {
      switch (st.relation) {
        case Relation::none:
          return add(request_bytes(Verb::post, "/api/contacts/request", ann.token,
                                   nlohmann::json{{"email", "bob@example.org"}, {"note", "hi"}}),
                     {Relation::asked, st.spare});
        case Relation::asked:
          return add(
              request_bytes(Verb::post, "/api/contacts/" + ann.user_id + "/accept", bob.token),
              {Relation::accepted, st.spare});
        case Relation::accepted:
          return add(
              request_bytes(Verb::post, "/api/contacts/" + bob.user_id + "/remove", ann.token),
              {Relation::none, st.spare});
      }
    };
    auto remove_spare = [&] {
      add(request_bytes(Verb::delete_, "/api/devices/" + spare, carl.token), {st.relation, false});
    };
    if (st.spare) remove_spare();
    for (const auto& code : device_codes) {
      for (int i = 0; i < 5; ++i) contact_write();
      add(request_bytes(Verb::post, "/api/auth/device/poll", std::nullopt,
                        nlohmann::json{{"device_code", code}}),
          {st.relation, true});
      for (int i = 0; i < 5; ++i) contact_write();
      remove_spare();
    }
    return plan;
  };

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  State state;
  int changes_done_unanswered = 0, kills_before_the_end = 0;
  for (int round = 0; round < 40; ++round) {
    auto service = ServiceProcess::start(db);
    ASSERT_TRUE(service);
    // Sign-ins for the spare device, approved and left for the writes below to poll.
    HttpConn http(service->port());
    std::vector<std::string> codes;
    for (int i = 0; i < 6; ++i) {
      StartedSignIn s;
      ASSERT_EQ(start_sign_in(http, spare, s).status, 200u);
      ASSERT_EQ(approve(http, s.user_code, "carl@example.org").status, 200u);
      codes.push_back(s.device_code);
    }
    const Plan plan = plan_from(state, codes);

    // All written at once, so that the service is busy writing when it dies.
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<>(0, 6000)(rng));
    std::thread killer([&] {
      std::this_thread::sleep_for(delay);
      service->kill_hard();
    });
    const auto replies = pipelined(service->port(), plan.requests);
    killer.join();
    for (const auto& reply : replies) EXPECT_EQ(reply.status, 200u) << reply.body;

    // Every answered write is there; later ones may be too, each whole. More than one can be
    // done unanswered: a killed process with unread requests resets its connection, and the
    // kernel then drops answers it had already written.
    const std::size_t answered = replies.size();
    const State acknowledged = answered ? plan.after[answered - 1] : state;
    std::vector<State> candidates{acknowledged};
    candidates.insert(candidates.end(), plan.after.begin() + static_cast<std::ptrdiff_t>(answered),
                      plan.after.end());
    const Seen seen = look(db, ann, bob, spare);
    const auto seen_rows = std::pair{seen.ann_to_bob, seen.bob_to_ann};
    std::optional<State> found;
    for (const State& candidate : candidates)
      if (seen_rows == rows_of(candidate.relation) && seen.spare_device == candidate.spare) {
        found = candidate;
        break;
      }
    EXPECT_TRUE(found) << "round " << round << " after " << answered << " answers: contact rows "
                       << seen.ann_to_bob << " / " << seen.bob_to_ann << ", spare device "
                       << seen.spare_device;
    // No half-change: a device has its session, and no session outlives its device.
    EXPECT_EQ(seen.spare_device, seen.spare_session) << "round " << round;
    EXPECT_EQ(seen.orphan_sessions, 0) << "round " << round;
    if (::testing::Test::HasFailure()) break;
    kills_before_the_end += answered < plan.after.size();
    changes_done_unanswered += !(*found == acknowledged);
    state = *found;
  }
  std::printf("kills before the last answer: %d of 40; writes done but not answered: %d\n",
              kills_before_the_end, changes_done_unanswered);
}
