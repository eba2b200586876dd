// The service killed (SIGKILL) in the middle of contact and device writes, again and again:
// afterwards every acknowledged change is there whole, and no change is there by halves.

#include "raw_http.hpp"
#include "service_process.hpp"
#include "sqlite_db.hpp"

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

Seen look(const std::filesystem::path& path, const SignedIn& ann, const SignedIn& bob,
          const std::string& spare) {
  auto db = Database::open(path.string());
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

// The contact between ann and bob goes round: asked, accepted, removed.
enum class Relation { none, asked, accepted };

std::pair<std::string, std::string> rows_of(Relation r) {
  switch (r) {
    case Relation::none: return {"", ""};
    case Relation::asked: return {"pending_out", "pending_in"};
    case Relation::accepted: return {"accepted", "accepted"};
  }
  return {};
}

}  // namespace

TEST(CrashTest, KillsMidWriteLeaveOnlyWholeChanges) {
  const auto db = std::filesystem::temp_directory_path() /
                  ("tarvo-directory-crash-" + std::to_string(::getpid()) + ".db");
  auto remove_db = [&] {
    for (auto suffix : {"", "-wal", "-shm"}) std::filesystem::remove(db.string() + suffix);
  };
  remove_db();

  SignedIn ann, bob, carl;
  const std::string spare = new_device_id();  // carl's second device, added and removed
  {
    auto setup = ServiceProcess::start(db.string());
    ASSERT_TRUE(setup);
    HttpConn http(setup->port());
    auto a = sign_in(http, "ann@example.org"), b = sign_in(http, "bob@example.org"),
         c = sign_in(http, "carl@example.org");
    ASSERT_TRUE(a && b && c);
    ann = *a, bob = *b, carl = *c;
  }

  const auto seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  Relation relation = Relation::none;
  bool spare_there = false;
  int done_unanswered = 0;
  for (int round = 0; round < 40; ++round) {
    auto service = ServiceProcess::start(db.string());
    ASSERT_TRUE(service);
    HttpConn http(service->port());
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<>(0, 8000)(rng));
    std::thread killer([&] {
      std::this_thread::sleep_for(delay);
      service->kill_hard();
    });

    // Writes until one gets no answer; what it would have done may or may not be there.
    Relation relation_next = relation;
    bool spare_next = spare_there;
    for (int step = 0;; ++step) {
      bool ok;
      if (step % 2 == 0) {
        relation_next = relation == Relation::none    ? Relation::asked
                        : relation == Relation::asked ? Relation::accepted
                                                      : Relation::none;
        RawReply r;
        if (relation == Relation::none)
          r = http.post("/api/contacts/request", {{"email", "bob@example.org"}, {"note", "hi"}},
                        ann.token);
        else if (relation == Relation::asked)
          r = http.call(Verb::post, "/api/contacts/" + ann.user_id + "/accept", bob.token);
        else
          r = http.call(Verb::post, "/api/contacts/" + bob.user_id + "/remove", ann.token);
        ok = r.status == 200;
        if (ok) relation = relation_next;
      } else {
        spare_next = !spare_there;
        ok = spare_there
                 ? http.call(Verb::delete_, "/api/devices/" + spare, carl.token).status == 200
                 : sign_in(http, "carl@example.org", spare).has_value();
        if (ok) spare_there = spare_next;
      }
      if (!ok) break;
    }
    killer.join();

    const Seen seen = look(db, ann, bob, spare);
    // No half-change: both rows of a contact agree, a device has its session, and no session
    // outlives its device.
    const auto seen_rows = std::pair{seen.ann_to_bob, seen.bob_to_ann};
    const bool acknowledged_rows = seen_rows == rows_of(relation);
    const bool next_rows = seen_rows == rows_of(relation_next);
    EXPECT_TRUE(acknowledged_rows || next_rows)
        << "round " << round << ": " << seen.ann_to_bob << " / " << seen.bob_to_ann;
    EXPECT_EQ(seen.spare_device, seen.spare_session) << "round " << round;
    EXPECT_EQ(seen.orphan_sessions, 0) << "round " << round;
    // Every acknowledged change is there.
    EXPECT_TRUE(seen.spare_device == spare_there || seen.spare_device == spare_next)
        << "round " << round;
    if (!acknowledged_rows || seen.spare_device != spare_there) ++done_unanswered;
    if (next_rows) relation = relation_next;
    spare_there = seen.spare_device;
    if (::testing::Test::HasFailure()) break;
  }
  std::printf("rounds whose last write was done but not answered: %d of 40\n", done_unanswered);
  remove_db();
}
