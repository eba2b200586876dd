/*
 * Declares Store, which wraps one Database handle behind typed reads and writes for sign-ins,
 * users, devices, sessions, contacts and transfer reports. Every method returns a base::Result, so
 * a database failure reaches the caller as an error rather than an exception. Lookups wrap their
 * row in an optional, and an empty optional means no such row. A Store can only come from open,
 * because the constructor is private.
 */
#pragma once
// The service's storage: accounts, devices, sessions, pending sign-ins, contact relations and
// transfer reports in one SQLite file. Secrets (session tokens, device codes) are kept as hashes.

#include "sqlite_db.hpp"

#include "directory/records.hpp"
#include "directory/transfer_report.hpp"

#include <optional>
#include <string>
#include <vector>

namespace tarvo::directory {

// What a session token's hash resolves to: the user and the device the session was issued for.
struct Session {
  std::string user_id;
  std::string device_id;
};

// One device-code sign-in, reachable two ways: by code_hash from the device's side, or by
// user_code from the verify page. decide_sign_in writes status and user_id for the row named by
// code_hash.
struct PendingSignIn {
  std::string code_hash;
  std::string user_code;
  std::string endpoint_id;
  std::string device_name;
  std::string platform;
  std::int64_t expires_at = 0;
  std::string status;  // "pending", "approved" or "denied"
  // Empty unless a decision has attached an account.
  std::optional<std::string> user_id;
};

// One direction of a contact relation, seen from the user whose rows are read. The tests read
// statuses such as pending_out, pending_in and accepted from this table.
struct ContactRow {
  std::string other_id;
  std::string status;
  std::optional<std::string> note;
};

class Store {
 public:
  // The only way to obtain a Store. It opens the SQLite file at path and hands back the wrapper or
  // the error.
  static base::Result<Store> open(const std::string& path);

  base::Result<void> add_sign_in(const PendingSignIn& p);
  base::Result<std::optional<PendingSignIn>> sign_in_by_code_hash(const std::string& code_hash);
  base::Result<std::optional<PendingSignIn>> sign_in_by_user_code(const std::string& user_code);
  base::Result<void> decide_sign_in(const std::string& code_hash, const std::string& status,
                                    std::optional<std::string> user_id);
  base::Result<void> delete_sign_in(const std::string& code_hash);

  base::Result<core::UserInfo> find_or_create_user(const std::string& email,
                                                   const std::string& name);
  base::Result<std::optional<core::UserInfo>> user_by_id(const std::string& id);
  base::Result<std::optional<core::UserInfo>> user_by_email(const std::string& email);

  // The device's owner, if it is registered.
  base::Result<std::optional<std::string>> device_owner(const std::string& device_id);
  base::Result<std::optional<core::DeviceInfo>> device(const std::string& device_id);
  base::Result<std::vector<core::DeviceInfo>> devices_of(const std::string& user_id);
  base::Result<void> upsert_device(const std::string& device_id, const std::string& user_id,
                                   const std::string& name, const std::string& platform);
  base::Result<void> set_device_addr(const std::string& device_id, const std::string& addr_json);
  base::Result<void> rename_device(const std::string& device_id, const std::string& name);
  base::Result<void> set_last_seen(const std::string& device_id, std::int64_t when);
  // Removes the device together with its sessions.
  base::Result<void> delete_device(const std::string& device_id);

  base::Result<void> add_session(const std::string& token_hash, const Session& s);
  base::Result<std::optional<Session>> session(const std::string& token_hash);
  base::Result<void> delete_session(const std::string& token_hash);

  base::Result<std::optional<ContactRow>> contact(const std::string& user_id,
                                                  const std::string& other_id);
  base::Result<std::vector<ContactRow>> contacts_of(const std::string& user_id);
  base::Result<void> set_contact(const std::string& user_id, const std::string& other_id,
                                 const std::string& status, std::optional<std::string> note);
  base::Result<void> delete_contact(const std::string& user_id, const std::string& other_id);

  // Usage is read per user and month, so add_report and usage must be given the month in the same
  // form for a report to be counted.
  base::Result<void> add_report(const Session& s, const core::TransferReport& r,
                                const std::string& month);
  base::Result<core::Usage> usage(const std::string& user_id, const std::string& month);

 private:
  // Takes the Database by value and moves it in, so the Store holds the handle that all of its
  // methods share.
  explicit Store(Database db) : db_(std::move(db)) {}
  // Every query goes through here and returns a Result<Statement>, which the caller binds and
  // steps.
  base::Result<Statement> prepare(std::string_view sql) { return db_.prepare(sql); }
  Database db_;
};

}  // namespace tarvo::directory
