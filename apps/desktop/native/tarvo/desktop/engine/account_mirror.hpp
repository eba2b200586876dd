#pragma once
// The account mirror: the signed-in account and its contacts as the directory told them, the
// devices the engine knows from them, and the session they belong to. Each change that work
// of a session makes names that session, and is dropped once it has ended.

#include "tarvo/base/async/time.hpp"
#include "tarvo/core/directory/records.hpp"
#include "tarvo/desktop/engine/engine_state.hpp"
#include "tarvo/desktop/engine/locked.hpp"
#include "tarvo/net/peer_addr.hpp"
#include "tarvo/net/trusted_peers.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvo::desktop {

struct PeerLabel {
  std::string label;        // "You", the owner's name, or the id's first 8 characters and "…"
  std::string device_name;  // "" for an unknown device
  bool operator==(const PeerLabel&) const = default;
};

// The label rule over a map the caller already holds.
PeerLabel peer_label_in(const KnownDevices& known, std::string_view device_id);

struct DropTarget {
  std::string key;    // "device:{}" or "contact:{}"
  std::string title;  // device name or contact name
  bool operator==(const DropTarget&) const = default;
};

struct DeviceOwner {
  std::string user_id;
  bool own = false;
  bool operator==(const DeviceOwner&) const = default;
};

class AccountMirror {
 public:
  // The session now current. A new one begins at every sign-in and at every sign-out; work that
  // started under an older one (a refresh, a presence link) keeps nothing of its results.
  std::uint64_t session() const { return session_.load(); }
  // Moves to a new session; only under the settings' write lock, together with the session
  // fields (sign-in, sign-out), so that a check of the tag under that lock cannot go stale.
  void next_session() { session_.fetch_add(1); }

  // The whole mirror under its read lock, for a view that joins it with other state; `f` may
  // take only the locks that come after this one.
  template <typename F>
  decltype(auto) read(F&& f) const {
    return state_.read(std::forward<F>(f));
  }
  DirectoryState copy() const { return state_.copy(); }

  // Sign-out: the account, its contacts and devices are forgotten, and the link counts as off.
  void clear();
  // Each of these changes only while `session` is current, and says whether it did.
  // The account as listed now: its devices replace the own devices known before.
  bool take_account(std::uint64_t session, core::MeResponse me);
  // The contact list as listed now: only accepted contacts' devices are known from it, whatever
  // an earlier list or resolve said.
  bool take_contacts(std::uint64_t session, std::vector<core::ContactInfo> contacts);
  bool set_online(std::uint64_t session, bool online);
  // Marks every record of the device, own or a contact's, as seen at `now` (Unix seconds).
  bool mark_presence(std::uint64_t session, std::string_view device_id, bool online,
                     std::uint64_t now);
  // A sender the directory vouched for.
  bool learn_device(std::uint64_t session, const std::string& device_id, KnownDevice device);

  // A sender the directory refused at `at`, whatever the session.
  void note_refused(const std::string& device_id, base::Clock::time_point at);
  bool recently_refused(const std::string& device_id, base::Clock::time_point now,
                        base::Clock::duration retry) const;

  PeerLabel peer_label(std::string_view device_id) const;
  // The drop window of a known device; none for an unknown one.
  std::optional<DropTarget> drop_target(std::string_view device_id) const;
  std::optional<DeviceOwner> device_owner(std::string_view device_id) const;
  // The address the directory published for the device: the first record with this id that has
  // one, own devices first, then contacts'.
  std::optional<net::PeerAddr> published_addr(std::string_view device_id) const;
  // The account's limits; none before the account is known.
  std::optional<core::Limits> limits() const;

  // The devices known now (own, contacts', vouched for), kept up to date with every change, for
  // the node: what it gives strangers is bounded apart from what these need.
  const std::shared_ptr<net::TrustedPeers>& trusted() const { return trusted_; }

 private:
  // A change made only while `session` is current.
  template <typename F>
  bool change_in(std::uint64_t session, F&& f) {
    return state_.write([&](DirectoryState& d) {
      if (session_.load() != session) return false;
      f(d);
      publish_trusted(d);
      return true;
    });
  }
  void publish_trusted(const DirectoryState& d);

  SharedLocked<DirectoryState> state_;
  std::shared_ptr<net::TrustedPeers> trusted_ = std::make_shared<net::TrustedPeers>();
  std::atomic<std::uint64_t> session_{0};
};

}  // namespace tarvo::desktop
