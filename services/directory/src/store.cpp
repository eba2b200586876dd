/*
 * Implements Store over one SQLite connection: each method prepares one statement, binds its
 * values by number and turns rows into records through small row readers, and the only text joined
 * into SQL is fixed column lists. Store::open creates any missing tables, reads user_version and,
 * below 2, migrates in one transaction, rebuilding the monthly usage counters from the transfer
 * reports already kept. add_report bounds each device's report history and adds to monthly
 * counters that saturate instead of wrapping. Apart from the migration, methods do not open
 * transactions; callers group writes with transaction().
 */
#include "store.hpp"

#include "secrets.hpp"

#include "tarvo/base/strict_json.hpp"

#include <map>
#include <utility>

namespace tarvo::directory {

using base::Result;
using core::DeviceInfo;
using core::UserInfo;

namespace {

// Every statement is IF NOT EXISTS, so the schema runs on each open and leaves existing data
// alone; sign_ins and usage are not here, so a new file, whose user_version is 0, gets them from
// the migration.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS users(
  id TEXT PRIMARY KEY, email TEXT NOT NULL UNIQUE, name TEXT NOT NULL,
  is_admin INTEGER NOT NULL DEFAULT 0);
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY, user_id TEXT NOT NULL, name TEXT NOT NULL, platform TEXT NOT NULL,
  addr TEXT, last_seen INTEGER);
CREATE TABLE IF NOT EXISTS sessions(
  token_hash TEXT PRIMARY KEY, user_id TEXT NOT NULL, device_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS contacts(
  user_id TEXT NOT NULL, other_id TEXT NOT NULL, status TEXT NOT NULL, note TEXT,
  PRIMARY KEY(user_id, other_id));
CREATE TABLE IF NOT EXISTS transfers(
  user_id TEXT NOT NULL, device_id TEXT NOT NULL, transfer_id TEXT NOT NULL,
  direction TEXT NOT NULL, peer_device TEXT NOT NULL, bytes INTEGER NOT NULL,
  relayed_bytes INTEGER NOT NULL, files INTEGER NOT NULL, status TEXT NOT NULL,
  started_at INTEGER NOT NULL, finished_at INTEGER NOT NULL, root_name TEXT NOT NULL,
  month TEXT NOT NULL);
CREATE INDEX IF NOT EXISTS transfers_by_device ON transfers(device_id);
)sql";

// From the first layout: sign-ins keep who approved them (they are short-lived, so the old ones
// go), usage has counters of its own (filled from the reports after this), e-mail addresses are
// folded, and sessions whose device row is gone end.
constexpr const char* kMigrateTo2 = R"sql(
DROP TABLE IF EXISTS sign_ins;
CREATE TABLE sign_ins(
  code_hash TEXT PRIMARY KEY, user_code TEXT NOT NULL UNIQUE, endpoint_id TEXT NOT NULL,
  device_name TEXT NOT NULL, platform TEXT NOT NULL, expires_at INTEGER NOT NULL,
  status TEXT NOT NULL, email TEXT, name TEXT);
CREATE TABLE usage(
  user_id TEXT NOT NULL, month TEXT NOT NULL, transfers INTEGER NOT NULL,
  bytes_total INTEGER NOT NULL, relay_bytes_used INTEGER NOT NULL,
  PRIMARY KEY(user_id, month));
UPDATE OR IGNORE users SET email = lower(trim(email, ' ' || char(9, 10, 11, 12, 13)));
DELETE FROM sessions WHERE NOT EXISTS (
  SELECT 1 FROM devices d WHERE d.id = sessions.device_id AND d.user_id = sessions.user_id);
PRAGMA user_version = 2;
)sql";

// SQLite keeps signed 64-bit integers; unsigned counters go through bit for bit.
std::int64_t to_db(std::uint64_t v) { return static_cast<std::int64_t>(v); }
// A counter above INT64_MAX is stored as a negative number and comes back unchanged, e.g. 2^63 is
// kept as INT64_MIN and read back as 2^63.
std::uint64_t from_db(std::int64_t v) { return static_cast<std::uint64_t>(v); }

// Comparing against the headroom before adding keeps the sum from wrapping: a = UINT64_MAX - 1 and
// b = 5 give UINT64_MAX.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Space plus the codes 9 to 13 are the same characters the migration trims from stored addresses,
// so old and new rows fold alike.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Column positions follow kSignInColumns; a NULL email or name leaves the optional empty.
PendingSignIn sign_in_row(const Statement& s) {
  PendingSignIn p;
  p.code_hash = s.text(0);
  p.user_code = s.text(1);
  p.endpoint_id = s.text(2);
  p.device_name = s.text(3);
  p.platform = s.text(4);
  p.expires_at = s.integer(5);
  p.status = s.text(6);
  if (!s.is_null(7)) p.email = s.text(7);
  if (!s.is_null(8)) p.name = s.text(8);
  return p;
}

// The trailing space lets a WHERE clause be appended directly.
constexpr std::string_view kSignInColumns =
    "SELECT code_hash, user_code, endpoint_id, device_name, platform, expires_at, status, email, "
    "name "
    "FROM sign_ins ";

UserInfo user_row(const Statement& s) {
  // Any nonzero is_admin counts as an administrator.
  return UserInfo{s.text(0), s.text(1), s.text(2), s.integer(3) != 0};
}

DeviceInfo device_row(const Statement& s) {
  DeviceInfo d;
  d.id = s.text(0);
  d.name = s.text(1);
  d.platform = s.text(2);
  if (!s.is_null(3)) {
    // Stored only after it was read and checked; a row that no longer reads is left out.
    auto doc = base::json::Document::parse(s.text(3));
    if (doc) {
      // If the text no longer parses or reads as an address, addr stays unset and the device is
      // still returned.
      auto addr = core::read_peer_addr(base::json::root_value(*doc));
      if (addr) d.addr = std::move(*addr);
    }
  }
  if (!s.is_null(4)) d.last_seen = from_db(s.integer(4));
  return d;
}

// Column positions follow device_row, and the trailing space lets a WHERE clause be appended.
constexpr std::string_view kDeviceColumns =
    "SELECT id, name, platform, addr, last_seen FROM devices ";

// Steps once: no row gives an empty optional, and any rows after the first are not read.
template <typename T, typename Row>
Result<std::optional<T>> one(Statement& s, Row row) {
  TARVO_TRY(has, s.step());
  if (!has) return std::optional<T>{};
  return std::optional<T>(row(s));
}

// A statement that yields no row counts as 0.
Result<std::uint64_t> count(Statement& s) {
  TARVO_TRY(has, s.step());
  return has ? from_db(s.integer(0)) : 0;
}

}  // namespace

std::string normalize_email(std::string_view email) {
  while (!email.empty() && is_space(email.front())) email.remove_prefix(1);
  while (!email.empty() && is_space(email.back())) email.remove_suffix(1);
  std::string out(email);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

Result<Store> Store::open(const std::string& path) {
  TARVO_TRY(db, Database::open(path));
  TARVO_CHECK(db.exec(kSchema));
  Store store(std::move(db));
  // A new file reports 0 here, as does the first layout, so both take the migration.
  TARVO_TRY(version, [&]() -> Result<std::uint64_t> {
    // Finished before the migration, which cannot drop a table under an open statement.
    TARVO_TRY(v, store.prepare("PRAGMA user_version"));
    return count(v);
  }());
  // If any step fails the transaction rolls back, user_version included, so the next open tries
  // the migration again.
  if (version < 2) {
    TARVO_TRY(tx, store.transaction());
    TARVO_CHECK(store.db_.exec(kMigrateTo2));
    // Must follow the migration SQL, which creates the usage table this fills.
    TARVO_CHECK(store.count_usage_from_reports());
    TARVO_CHECK(tx.commit());
  }
  return store;
}

// Each report counts as one transfer for its (user, month); two reports of 10 and 20 bytes in one
// month give transfers 2 and bytes_total 30.
Result<void> Store::count_usage_from_reports() {
  std::map<std::pair<std::string, std::string>, core::Usage> sums;
  TARVO_TRY(s, prepare("SELECT user_id, month, bytes, relayed_bytes FROM transfers"));
  for (;;) {
    TARVO_TRY(has, s.step());
    if (!has) break;
    auto& u = sums[{s.text(0), s.text(1)}];
    u.transfers = saturating_add(u.transfers, 1);
    u.bytes_total = saturating_add(u.bytes_total, from_db(s.integer(2)));
    u.relay_bytes_used = saturating_add(u.relay_bytes_used, from_db(s.integer(3)));
  }
  // put_usage takes the month from the key, so the Usage's own month field is not consulted.
  for (const auto& [key, u] : sums) TARVO_CHECK(put_usage(key.first, key.second, u));
  return base::Ok{};
}

Result<void> Store::put_usage(const std::string& user_id, const std::string& month,
                              const core::Usage& u) {
  // OR REPLACE swaps out any row with the same (user_id, month), so this writes whole totals, not
  // increments.
  TARVO_TRY(w, prepare("INSERT OR REPLACE INTO usage VALUES (?1, ?2, ?3, ?4, ?5)"));
  w.bind(1, user_id).bind(2, month).bind(3, to_db(u.transfers)).bind(4, to_db(u.bytes_total));
  w.bind(5, to_db(u.relay_bytes_used));
  return w.run();
}

Result<void> Store::add_sign_in(const PendingSignIn& p) {
  // Positional values follow the migration's column order; a repeated code_hash or user_code fails
  // on its unique constraint.
  TARVO_TRY(s, prepare("INSERT INTO sign_ins VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)"));
  s.bind(1, p.code_hash).bind(2, p.user_code).bind(3, p.endpoint_id).bind(4, p.device_name);
  s.bind(5, p.platform).bind(6, p.expires_at).bind(7, p.status);
  s.bind_optional(8, p.email).bind_optional(9, p.name);
  return s.run();
}

Result<std::uint64_t> Store::sign_in_count() {
  TARVO_TRY(s, prepare("SELECT COUNT(*) FROM sign_ins"));
  return count(s);
}

Result<void> Store::expire_sign_ins(std::int64_t before) {
  // The comparison is strict: a row whose expires_at equals before stays.
  TARVO_TRY(s, prepare("DELETE FROM sign_ins WHERE expires_at < ?1"));
  s.bind(1, before);
  return s.run();
}

Result<std::optional<PendingSignIn>> Store::sign_in_by_code_hash(const std::string& code_hash) {
  TARVO_TRY(s, prepare(std::string(kSignInColumns) + "WHERE code_hash = ?1"));
  s.bind(1, code_hash);
  return one<PendingSignIn>(s, sign_in_row);
}

Result<std::optional<PendingSignIn>> Store::sign_in_by_user_code(const std::string& user_code) {
  TARVO_TRY(s, prepare(std::string(kSignInColumns) + "WHERE user_code = ?1"));
  s.bind(1, user_code);
  return one<PendingSignIn>(s, sign_in_row);
}

Result<void> Store::approve_sign_in(const std::string& code_hash, const std::string& email,
                                    const std::string& name) {
  // Sets the status whatever it was before; an unknown code_hash changes no row and still returns
  // success.
  TARVO_TRY(s, prepare("UPDATE sign_ins SET status = 'approved', email = ?2, name = ?3 "
                       "WHERE code_hash = ?1"));
  s.bind(1, code_hash).bind(2, normalize_email(email)).bind(3, name);
  return s.run();
}

Result<void> Store::deny_sign_in(const std::string& code_hash) {
  TARVO_TRY(s, prepare("UPDATE sign_ins SET status = 'denied' WHERE code_hash = ?1"));
  s.bind(1, code_hash);
  return s.run();
}

Result<void> Store::delete_sign_in(const std::string& code_hash) {
  TARVO_TRY(s, prepare("DELETE FROM sign_ins WHERE code_hash = ?1"));
  s.bind(1, code_hash);
  return s.run();
}

// A found account keeps its stored name and the given one is dropped; the lookup and the insert
// are separate statements, and the UNIQUE email column rejects a second insert of the same folded
// address.
Result<UserInfo> Store::find_or_create_user(const std::string& email, const std::string& name) {
  TARVO_TRY(existing, user_by_email(email));
  if (existing) return std::move(*existing);
  UserInfo u{"u_" + random_secret().substr(0, 16), normalize_email(email), name, false};
  TARVO_TRY(s, prepare("INSERT INTO users(id, email, name) VALUES (?1, ?2, ?3)"));
  s.bind(1, u.id).bind(2, u.email).bind(3, u.name);
  TARVO_CHECK(s.run());
  return u;
}

Result<std::optional<UserInfo>> Store::user_by_id(const std::string& id) {
  TARVO_TRY(s, prepare("SELECT id, email, name, is_admin FROM users WHERE id = ?1"));
  s.bind(1, id);
  return one<UserInfo>(s, user_row);
}

Result<std::optional<UserInfo>> Store::user_by_email(const std::string& email) {
  TARVO_TRY(s, prepare("SELECT id, email, name, is_admin FROM users WHERE email = ?1"));
  // Folded the same way as stored addresses, so any spelling of case or surrounding space finds
  // the row.
  s.bind(1, normalize_email(email));
  return one<UserInfo>(s, user_row);
}

Result<std::optional<std::string>> Store::device_owner(const std::string& device_id) {
  TARVO_TRY(s, prepare("SELECT user_id FROM devices WHERE id = ?1"));
  s.bind(1, device_id);
  return one<std::string>(s, [](const Statement& st) { return st.text(0); });
}

Result<std::optional<DeviceInfo>> Store::device(const std::string& device_id) {
  TARVO_TRY(s, prepare(std::string(kDeviceColumns) + "WHERE id = ?1"));
  s.bind(1, device_id);
  return one<DeviceInfo>(s, device_row);
}

Result<std::vector<DeviceInfo>> Store::devices_of(const std::string& user_id) {
  // Rowid order is the order of first registration; a renewal updates in place and keeps its
  // position.
  TARVO_TRY(s, prepare(std::string(kDeviceColumns) + "WHERE user_id = ?1 ORDER BY rowid"));
  s.bind(1, user_id);
  std::vector<DeviceInfo> out;
  for (;;) {
    TARVO_TRY(has, s.step());
    if (!has) return out;
    out.push_back(device_row(s));
  }
}

Result<std::uint64_t> Store::device_count(const std::string& user_id) {
  TARVO_TRY(s, prepare("SELECT COUNT(*) FROM devices WHERE user_id = ?1"));
  s.bind(1, user_id);
  return count(s);
}

Result<bool> Store::register_device(const std::string& device_id, const std::string& user_id,
                                    const std::string& name, const std::string& platform) {
  // A new id inserts; an id already present updates only when its owner is user_id, otherwise the
  // WHERE leaves the row untouched.
  TARVO_TRY(s, prepare("INSERT INTO devices(id, user_id, name, platform) VALUES (?1, ?2, ?3, ?4) "
                       "ON CONFLICT(id) DO UPDATE SET name = ?3, platform = ?4 "
                       "WHERE devices.user_id = ?2"));
  s.bind(1, device_id).bind(2, user_id).bind(3, name).bind(4, platform);
  TARVO_CHECK(s.run());
  // Counts rows touched by the last statement on this connection: 1 for an insert or an update by
  // the owner, 0 when another account holds the device.
  return db_.changes() == 1;
}

Result<void> Store::set_device_addr(const std::string& device_id, const std::string& addr_json) {
  // An unknown device id updates nothing and still returns success, as in the other single-column
  // updates below.
  TARVO_TRY(s, prepare("UPDATE devices SET addr = ?2 WHERE id = ?1"));
  s.bind(1, device_id).bind(2, addr_json);
  return s.run();
}

Result<void> Store::rename_device(const std::string& device_id, const std::string& name) {
  TARVO_TRY(s, prepare("UPDATE devices SET name = ?2 WHERE id = ?1"));
  s.bind(1, device_id).bind(2, name);
  return s.run();
}

Result<void> Store::set_last_seen(const std::string& device_id, std::int64_t when) {
  TARVO_TRY(s, prepare("UPDATE devices SET last_seen = ?2 WHERE id = ?1"));
  s.bind(1, device_id).bind(2, when);
  return s.run();
}

Result<void> Store::delete_device(const std::string& device_id) {
  TARVO_TRY(s, prepare("DELETE FROM devices WHERE id = ?1"));
  s.bind(1, device_id);
  TARVO_CHECK(s.run());
  // If this second delete fails outside a transaction, the sessions remain, but session() joins on
  // devices and no longer returns them.
  TARVO_TRY(t, prepare("DELETE FROM sessions WHERE device_id = ?1"));
  t.bind(1, device_id);
  return t.run();
}

Result<void> Store::add_session(const std::string& token_hash, const Session& sess) {
  // Positional values follow the schema: token_hash, user_id, device_id.
  TARVO_TRY(s, prepare("INSERT INTO sessions VALUES (?1, ?2, ?3)"));
  s.bind(1, token_hash).bind(2, sess.user_id).bind(3, sess.device_id);
  return s.run();
}

Result<std::optional<Session>> Store::session(const std::string& token_hash) {
  // The join drops a session whose device row is gone or now names another user.
  TARVO_TRY(s, prepare("SELECT s.user_id, s.device_id FROM sessions s JOIN devices d "
                       "ON d.id = s.device_id AND d.user_id = s.user_id WHERE s.token_hash = ?1"));
  s.bind(1, token_hash);
  return one<Session>(s, [](const Statement& st) { return Session{st.text(0), st.text(1)}; });
}

Result<void> Store::delete_session(const std::string& token_hash) {
  TARVO_TRY(s, prepare("DELETE FROM sessions WHERE token_hash = ?1"));
  s.bind(1, token_hash);
  return s.run();
}

namespace {
// Column positions match the SELECT lists of contact and contacts_of.
ContactRow contact_row(const Statement& s) {
  ContactRow c{s.text(0), s.text(1), std::nullopt};
  if (!s.is_null(2)) c.note = s.text(2);
  return c;
}
}  // namespace

Result<std::optional<ContactRow>> Store::contact(const std::string& user_id,
                                                 const std::string& other_id) {
  TARVO_TRY(s, prepare(
                   "SELECT other_id, status, note FROM contacts WHERE user_id = ?1 AND other_id = ?2"));
  s.bind(1, user_id).bind(2, other_id);
  return one<ContactRow>(s, contact_row);
}

Result<std::vector<ContactRow>> Store::contacts_of(const std::string& user_id) {
  // The upsert in set_contact keeps a row's rowid, so changing a contact's status does not move it
  // in this list.
  TARVO_TRY(s, prepare("SELECT other_id, status, note FROM contacts WHERE user_id = ?1 ORDER BY rowid"));
  s.bind(1, user_id);
  std::vector<ContactRow> out;
  for (;;) {
    TARVO_TRY(has, s.step());
    if (!has) return out;
    out.push_back(contact_row(s));
  }
}

Result<std::uint64_t> Store::contact_count(const std::string& user_id, const std::string& status) {
  TARVO_TRY(s, prepare("SELECT COUNT(*) FROM contacts WHERE user_id = ?1 AND status = ?2"));
  s.bind(1, user_id).bind(2, status);
  return count(s);
}

Result<void> Store::set_contact(const std::string& user_id, const std::string& other_id,
                                const std::string& status, std::optional<std::string> note) {
  // On an existing pair both status and note are replaced, so passing no note clears a stored one
  // to NULL.
  TARVO_TRY(s, prepare(
                   "INSERT INTO contacts VALUES (?1, ?2, ?3, ?4) "
                   "ON CONFLICT(user_id, other_id) DO UPDATE SET status = ?3, note = ?4"));
  s.bind(1, user_id).bind(2, other_id).bind(3, status);
  s.bind_optional(4, note);
  return s.run();
}

Result<void> Store::delete_contact(const std::string& user_id, const std::string& other_id) {
  TARVO_TRY(s, prepare("DELETE FROM contacts WHERE user_id = ?1 AND other_id = ?2"));
  s.bind(1, user_id).bind(2, other_id);
  return s.run();
}

Result<void> Store::add_report(const Session& sess, const core::TransferReport& r,
                               const std::string& month, std::size_t keep) {
  TARVO_TRY(s, prepare(
                   "INSERT INTO transfers VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)"));
  s.bind(1, sess.user_id).bind(2, sess.device_id).bind(3, r.transfer_id).bind(4, r.direction);
  s.bind(5, r.peer_device).bind(6, to_db(r.bytes)).bind(7, to_db(r.relayed_bytes));
  s.bind(8, static_cast<std::int64_t>(r.files)).bind(9, r.status).bind(10, to_db(r.started_at));
  s.bind(11, to_db(r.finished_at)).bind(12, r.root_name).bind(13, month);
  TARVO_CHECK(s.run());
  // Sorts the device's reports newest first and deletes all after the first keep; with keep = 1000
  // and 1001 rows the oldest one goes, and with keep = 0 even the new report goes, though it is
  // still counted below.
  TARVO_TRY(prune, prepare("DELETE FROM transfers WHERE rowid IN (SELECT rowid FROM transfers "
                           "WHERE device_id = ?1 ORDER BY rowid DESC LIMIT -1 OFFSET ?2)"));
  prune.bind(1, sess.device_id).bind(2, static_cast<std::int64_t>(keep));
  TARVO_CHECK(prune.run());
  // Reads the counters, then replaces them; the caller's transaction keeps another writer from
  // slipping in between.
  TARVO_TRY(u, usage(sess.user_id, month));
  u.transfers = saturating_add(u.transfers, 1);
  u.bytes_total = saturating_add(u.bytes_total, r.bytes);
  u.relay_bytes_used = saturating_add(u.relay_bytes_used, r.relayed_bytes);
  return put_usage(sess.user_id, month, u);
}

Result<core::Usage> Store::usage(const std::string& user_id, const std::string& month) {
  TARVO_TRY(s, prepare("SELECT transfers, bytes_total, relay_bytes_used FROM usage "
                       "WHERE user_id = ?1 AND month = ?2"));
  s.bind(1, user_id).bind(2, month);
  TARVO_TRY(has, s.step());
  // A month without a row reads as all zeros.
  core::Usage u{month, 0, 0, 0};
  if (has) {
    u.transfers = from_db(s.integer(0));
    u.bytes_total = from_db(s.integer(1));
    u.relay_bytes_used = from_db(s.integer(2));
  }
  return u;
}

}  // namespace tarvo::directory
