// The store on a database file written by the first layout of the service.

#include "store.hpp"
#include "temp_db.hpp"

#include <gtest/gtest.h>

using namespace tarvo::directory;

TEST(StoreTest, OpensAFileOfTheFirstLayout) {
  // The file and its -wal and -shm files are deleted when temp leaves scope, at the end of the
  // test.
  const tarvo::directory::testing::TempDb temp;
  const std::string path = temp.path();
  {
    // Scoped to the block, so this handle is closed before Store::open reads the file.
    auto db = Database::open(path);
    ASSERT_TRUE(db.ok());
    // Edge cases of the old layout: an email with a leading space and capitals, a session on a
    // device that has no row, an approved sign-in, and two identical transfers of INT64_MAX bytes.
    ASSERT_TRUE(db->exec(R"sql(
      CREATE TABLE users(id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
        is_admin INTEGER NOT NULL DEFAULT 0);
      CREATE TABLE devices(id TEXT PRIMARY KEY, user_id TEXT NOT NULL, name TEXT NOT NULL,
        platform TEXT NOT NULL, addr TEXT, last_seen INTEGER);
      CREATE TABLE sessions(token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL,
        device_id TEXT NOT NULL);
      CREATE TABLE sign_ins(code_hash TEXT PRIMARY KEY, user_code TEXT NOT NULL UNIQUE,
        endpoint_id TEXT NOT NULL, device_name TEXT NOT NULL, platform TEXT NOT NULL,
        expires_at INTEGER NOT NULL, status TEXT NOT NULL, user_id TEXT);
      CREATE TABLE transfers(user_id TEXT NOT NULL, device_id TEXT NOT NULL,
        transfer_id TEXT NOT NULL, direction TEXT NOT NULL, peer_device TEXT NOT NULL,
        bytes INTEGER NOT NULL, relayed_bytes INTEGER NOT NULL, files INTEGER NOT NULL,
        status TEXT NOT NULL, started_at INTEGER NOT NULL, finished_at INTEGER NOT NULL,
        root_name TEXT NOT NULL, month TEXT NOT NULL);
      INSERT INTO users VALUES ('u1', ' Ann@Example.ORG', 'Ann', 0);
      INSERT INTO devices VALUES ('d1', 'u1', 'pc', 'windows', NULL, NULL);
      INSERT INTO sessions VALUES ('kept', 'u1', 'd1'), ('orphan', 'u1', 'gone');
      INSERT INTO sign_ins VALUES ('c', 'BCDF-GHJK', 'd2', 'pc', 'windows', 1, 'approved', 'u1');
      INSERT INTO transfers VALUES
        ('u1', 'd1', 't', 'send', 'p', 9223372036854775807, 5, 1, 'completed', 1, 2, 'r', 'm'),
        ('u1', 'd1', 't', 'send', 'p', 9223372036854775807, 5, 1, 'completed', 1, 2, 'r', 'm');
    )sql")
                    .ok());
  }
  auto store = Store::open(path);
  ASSERT_TRUE(store.ok()) << store.error().chain();
  auto ann = store->user_by_email("ann@example.org");
  ASSERT_TRUE(ann.ok() && *ann);
  EXPECT_EQ((*ann)->id, "u1");
  EXPECT_TRUE(store->session("kept").ok() && *store->session("kept"));
  // Its device 'gone' has no row in devices, so the session should be gone.
  EXPECT_FALSE(*store->session("orphan"));
  auto usage = store->usage("u1", "m");
  ASSERT_TRUE(usage.ok());
  EXPECT_EQ(usage->transfers, 2u);
  // 2 × 9223372036854775807 = 18446744073709551614, one below the uint64 maximum: this total fits
  // only an unsigned sum, and both identical rows count.
  EXPECT_EQ(usage->bytes_total, 2 * std::uint64_t{INT64_MAX});
  EXPECT_EQ(usage->relay_bytes_used, 10u);
  // Sign-ins of the old form are gone; new ones are kept in the new one.
  EXPECT_FALSE(*store->sign_in_by_user_code("BCDF-GHJK"));
  EXPECT_TRUE(store
                  ->add_sign_in(PendingSignIn{"c2", "BCDF-GHJL", "d2", "pc", "windows", 1,
                                              "pending", std::nullopt, std::nullopt})
                  .ok());
  // Opening it again changes nothing more.
  auto again = Store::open(path);
  ASSERT_TRUE(again.ok());
  // Found again, so the second open kept the sign-in written after the first one.
  EXPECT_TRUE(*again->sign_in_by_user_code("BCDF-GHJL"));
}

TEST(StoreTest, KeepsTheNewestReportsOfADeviceAndCountsThemAll) {
  const tarvo::directory::testing::TempDb temp;
  auto store = Store::open(temp.path());
  ASSERT_TRUE(store.ok()) << store.error().chain();
  const Session one{"u1", "d1"}, two{"u1", "d2"};
  auto report = [](int n) {
    // Each report carries 10 bytes, and n becomes its transfer id so that the kept rows can be
    // told apart.
    return tarvo::core::TransferReport{std::to_string(n), "send", "p", 10, 0, 1, "completed", 1, 2, "r"};
  };
  // d1 sends reports 0 to 4; only its newest three rows, 2 to 4, are expected to stay.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(store->add_report(one, report(i), "m", 3).ok());
  for (int i = 10; i < 12; ++i) ASSERT_TRUE(store->add_report(two, report(i), "m", 3).ok());

  // A raw second connection reads the rows the store left behind.
  auto db = Database::open(temp.path());
  ASSERT_TRUE(db.ok());
  auto rows = db->prepare("SELECT device_id, transfer_id FROM transfers ORDER BY rowid");
  ASSERT_TRUE(rows.ok());
  std::vector<std::string> kept;
  while (*rows->step()) kept.push_back(rows->text(0) + ":" + rows->text(1));
  EXPECT_EQ(kept, (std::vector<std::string>{"d1:2", "d1:3", "d1:4", "d2:10", "d2:11"}));
  auto usage = store->usage("u1", "m");
  ASSERT_TRUE(usage.ok());
  // Seven are counted though only five rows remain, so dropped reports still count; 70 bytes is 7
  // × 10.
  EXPECT_EQ(usage->transfers, 7u);
  EXPECT_EQ(usage->bytes_total, 70u);
}
