/*
 * Wraps one SQLite connection, its prepared statements and its write transactions so that each
 * handle is released by its owner's destructor. Database::open makes the connection and switches
 * it to WAL, prepare hands out a Statement that also keeps the connection pointer so it can read
 * the error text, and a Transaction keeps a pointer to the Database and issues ROLLBACK when
 * destroyed uncommitted. SQLite failures come back as base::Error results carrying the
 * connection's message.
 */
#include "sqlite_db.hpp"

#include <sqlite3.h>

#include <utility>

namespace tarvo::directory {

using base::Error;
using base::Result;

Statement::Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
// The source is left with a null handle so that its destructor does not finalize the same
// statement a second time.
Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_) { o.stmt_ = nullptr; }
Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement& Statement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so the view need not outlive the
  // bind, and the explicit length means it need not be NUL-terminated.
  sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  return *this;
}
Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}
Statement& Statement::bind_optional(int index, const std::optional<std::string>& text) {
  return text ? bind(index, std::string_view(*text)) : bind_null(index);
}
Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code, such as a constraint violation or a lock still held after the busy timeout,
  // becomes an error with the connection's latest message.
  return Error::msg("database: {}", sqlite3_errmsg(db_));
}

// Rows that a statement yields are stepped past and dropped; the first error stops the loop and is
// returned.
Result<void> Statement::run() {
  for (;;) {
    TARVO_TRY(row, step());
    if (!row) return base::Ok{};
  }
}

std::string Statement::text(int column) const {
  auto p = sqlite3_column_text(stmt_, column);
  // A NULL column gives a null pointer and so an empty string; callers that must tell NULL from
  // empty check is_null first.
  if (!p) return {};
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}
std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }
bool Statement::is_null(int column) const {
  return sqlite3_column_type(stmt_, column) == SQLITE_NULL;
}

Result<Database> Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a handle, which must be closed; a null one means SQLite
    // could not allocate it.
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return Error::msg("opening database {}: {}", path, msg);
  }
  // Waits up to 5000 ms for another connection's lock before a statement gives up as busy.
  sqlite3_busy_timeout(db, 5000);
  Database out(db);
  // WAL: a process killed mid-write leaves the last committed state; NORMAL keeps every commit
  // across a crash of the process (only a power cut may lose the last few).
  TARVO_CHECK(out.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"));
  return out;
}

Database::Database(Database&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
Database::~Database() {
  if (db_) sqlite3_close(db_);
}

Result<void> Database::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown error";
    sqlite3_free(err);
    return Error::msg("database: {}", msg);
  }
  return base::Ok{};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr) !=
      SQLITE_OK)
    return Error::msg("database: {}", sqlite3_errmsg(db_));
  return Statement(stmt, db_);
}

std::int64_t Database::changes() const { return sqlite3_changes(db_); }

Result<Transaction> Transaction::begin(Database& db) {
  // IMMEDIATE takes the write lock at once, so two writers collide here, within the busy timeout,
  // rather than partway through their work.
  TARVO_CHECK(db.exec("BEGIN IMMEDIATE"));
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}

Result<void> Transaction::commit() {
  // Clearing db_ first stops the destructor from rolling back again, whether or not COMMIT
  // succeeds.
  Database* db = std::exchange(db_, nullptr);
  if (auto r = db->exec("COMMIT"); !r) {
    (void)db->exec("ROLLBACK");
    return r;
  }
  return base::Ok{};
}

}  // namespace tarvo::directory
