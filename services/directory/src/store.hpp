#pragma once
// The service's storage: accounts, devices, sessions, pending sign-ins, contact relations and
// transfer reports in one SQLite file. Secrets (session tokens, device codes) are kept as hashes.

#include "sqlite_db.hpp"

#include "tarvo/core/directory/records.hpp"
#include "tarvo/core/directory/transfer_report.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvo::directory {

struct Session {
  std::string user_id;
  std::string device_id;
};

struct PendingSignIn {
  std::string code_hash;
  std::string user_code;
  std::string endpoint_id;
  std::string device_name;
  std::string platform;
  std::int64_t expires_at = 0;
  std::string status;  // "pending", "approved" or "denied"
  // Who approved it; the account itself is made or found only when the device polls.
  std::optional<std::string> email;
  std::optional<std::string> name;
};

struct ContactRow {
  std::string other_id;
  std::string status;
  std::optional<std::string> note;
};

// E-mail addresses are kept and compared trimmed of white space and in lower case.
std::string normalize_email(std::string_view email);

class Store {
 public:
  static base::Result<Store> open(const std::string& path);

  // Every request that writes runs in one; see Transaction.
  base::Result<Transaction> transaction() { return Transaction::begin(db_); }

  base::Result<void> add_sign_in(const PendingSignIn& p);
  base::Result<std::uint64_t> sign_in_count();
  // Drops every sign-in that expired before `before`, unpolled, approved or not.
  base::Result<void> expire_sign_ins(std::int64_t before);
  base::Result<std::optional<PendingSignIn>> sign_in_by_code_hash(const std::string& code_hash);
  base::Result<std::optional<PendingSignIn>> sign_in_by_user_code(const std::string& user_code);
  base::Result<void> approve_sign_in(const std::string& code_hash, const std::string& email,
                                     const std::string& name);
  base::Result<void> deny_sign_in(const std::string& code_hash);
  base::Result<void> delete_sign_in(const std::string& code_hash);

  base::Result<core::UserInfo> find_or_create_user(const std::string& email,
                                                   const std::string& name);
  base::Result<std::optional<core::UserInfo>> user_by_id(const std::string& id);
  base::Result<std::optional<core::UserInfo>> user_by_email(const std::string& email);

  // The device's owner, if it is registered.
  base::Result<std::optional<std::string>> device_owner(const std::string& device_id);
  base::Result<std::optional<core::DeviceInfo>> device(const std::string& device_id);
  base::Result<std::vector<core::DeviceInfo>> devices_of(const std::string& user_id);
  base::Result<std::uint64_t> device_count(const std::string& user_id);
  // Adds the device to the account or renews its name; false, and nothing written, when the
  // device belongs to another account: a device is never moved.
  base::Result<bool> register_device(const std::string& device_id, const std::string& user_id,
                                     const std::string& name, const std::string& platform);
  base::Result<void> set_device_addr(const std::string& device_id, const std::string& addr_json);
  base::Result<void> rename_device(const std::string& device_id, const std::string& name);
  base::Result<void> set_last_seen(const std::string& device_id, std::int64_t when);
  // Removes the device together with its sessions.
  base::Result<void> delete_device(const std::string& device_id);

  base::Result<void> add_session(const std::string& token_hash, const Session& s);
  // Only while the session's device is still the account's.
  base::Result<std::optional<Session>> session(const std::string& token_hash);
  base::Result<void> delete_session(const std::string& token_hash);

  base::Result<std::optional<ContactRow>> contact(const std::string& user_id,
                                                  const std::string& other_id);
  base::Result<std::vector<ContactRow>> contacts_of(const std::string& user_id);
  base::Result<std::uint64_t> contact_count(const std::string& user_id, const std::string& status);
  base::Result<void> set_contact(const std::string& user_id, const std::string& other_id,
                                 const std::string& status, std::optional<std::string> note);
  base::Result<void> delete_contact(const std::string& user_id, const std::string& other_id);

  // Keeps the report and adds it to the month's counters, which stop at their maximum; of the
  // device's reports only the newest `keep` stay.
  base::Result<void> add_report(const Session& s, const core::TransferReport& r,
                                const std::string& month, std::size_t keep);
  base::Result<core::Usage> usage(const std::string& user_id, const std::string& month);

 private:
  explicit Store(Database db) : db_(std::move(db)) {}
  base::Result<void> count_usage_from_reports();
  base::Result<void> put_usage(const std::string& user_id, const std::string& month,
                               const core::Usage& u);
  base::Result<Statement> prepare(std::string_view sql) { return db_.prepare(sql); }
  Database db_;
};

}  // namespace tarvo::directory
