// A connection's network paths: which ones it knows, what each carried, which ngtcp2 validated and
// which one it uses now; the copies that readers and watchers see; the peer's reset tokens.

#include "detail/clock.hpp"
#include "detail/conn_impl.hpp"
#include "detail/ngtcp2_path.hpp"
#include "detail/relay_addrs.hpp"

#include <algorithm>

namespace tarvo::net::detail {
namespace {

// Paths a connection keeps track of; more come only from a peer that keeps moving.
constexpr std::size_t kMaxKnownPaths = 8;

}  // namespace

PacketPath ConnImpl::path_of(const ngtcp2_path& p) const {
  PacketPath out = packet_path_of(p);
  if (!out.sink) out.sink = host_->sink_for(out.remote);
  if (!out.sink) out.sink = path_.sink;
  return out;
}

ConnImpl::KnownPath& ConnImpl::known(const PacketPath& p) {
  for (auto& k : known_)
    if (k.path == p) return k;
  if (known_.size() >= kMaxKnownPaths) {
    // The oldest one that carries nothing now makes room; unvalidated ones go first.
    auto spare = [&](bool validated_too) {
      return std::find_if(known_.begin(), known_.end(), [&](const KnownPath& k) {
        return k.path != path_ && (validated_too || !k.validated);
      });
    };
    auto it = spare(false);
    if (it == known_.end()) it = spare(true);
    known_.erase(it);
  }
  paths_changed_ = true;
  return known_.emplace_back(KnownPath{p, false, 0, 0});
}

void ConnImpl::count_path_bytes(const PacketPath& p, std::size_t sent, std::size_t received) {
  // Nearly always the current path: the first entry checked.
  for (auto& k : known_) {
    if (k.path == p) {
      k.sent += sent;
      k.received += received;
      return;
    }
  }
  auto& k = known(p);
  k.sent += sent;
  k.received += received;
}

bool ConnImpl::uses_remote(const udp::endpoint& remote) const {
  if (steering_.relay() && steering_.relay()->remote == remote) return true;
  return std::any_of(known_.begin(), known_.end(), [&](const KnownPath& k) { return k.path.remote == remote; });
}

void ConnImpl::sync_path() {
  const PacketPath now = path_of(*ngtcp2_conn_get_path(conn_));
  if (now != path_) {
    connection_log()->debug("connection to {} moved to {}:{}", remote_id_, now.remote.address().to_string(),
                 now.remote.port());
    path_ = now;
    // The current path first: it is the one counted most.
    auto& k = known(now);
    std::iter_swap(known_.begin(), known_.begin() + (&k - known_.data()));
    paths_changed_ = true;
    steering_.moved();
    // Back on a relay: the search for a direct path starts over.
    if (handshake_done_ && RelayAddrs::is_virtual(now.remote)) host_->relayed_again(remote_id_);
  }
  if (tokens_dirty_) refresh_reset_tokens();
  publish_paths(std::exchange(paths_changed_, false));
}

void ConnImpl::publish_paths(bool changed) {
  {
    std::lock_guard lock(shared_mu_);
    if (!changed && shared_paths_.size() == known_.size()) {
      for (std::size_t i = 0; i < known_.size(); ++i) {
        shared_paths_[i].bytes_sent = known_[i].sent;
        shared_paths_[i].bytes_received = known_[i].received;
      }
      return;
    }
  }
  std::vector<PathInfo> paths;
  for (const auto& k : known_) {
    const bool current = k.path == path_;
    paths.push_back({host_->transport_addr_of(k.path), current,
                     k.validated || (current && handshake_done_), 0, 0});
  }
  path_state_->set(paths);
  for (std::size_t i = 0; i < known_.size(); ++i) {
    paths[i].bytes_sent = known_[i].sent;
    paths[i].bytes_received = known_[i].received;
  }
  std::lock_guard lock(shared_mu_);
  shared_paths_ = std::move(paths);
}

std::vector<PathInfo> ConnImpl::paths() const {
  std::lock_guard lock(shared_mu_);
  return shared_paths_;
}

int ConnImpl::on_path_validation(const ngtcp2_path* path, ngtcp2_path_validation_result res) {
  const PacketPath p = path_of(*path);
  if (res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS) {
    known(p).validated = true;
  } else if (p != path_) {
    // A dead path is no longer reported.
    std::erase_if(known_, [&](const KnownPath& k) { return k.path == p; });
  }
  connection_log()->debug("path to {}:{} {}", p.remote.address().to_string(), p.remote.port(),
               res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS ? "validated" : "failed validation");
  paths_changed_ = true;
  steering_.probe_result(p, res == NGTCP2_PATH_VALIDATION_RESULT_SUCCESS);
  return 0;
}

void ConnImpl::refresh_reset_tokens() {
  tokens_dirty_ = false;
  std::vector<ngtcp2_cid_token> active(ngtcp2_conn_get_num_active_dcid(conn_));
  active.resize(ngtcp2_conn_get_active_dcid(conn_, active.data()));
  std::vector<ResetToken> tokens;
  for (const auto& a : active) {
    if (!a.token_present) continue;
    ResetToken t;
    std::copy_n(a.token, t.size(), t.begin());
    tokens.push_back(t);
  }
  host_->table().set_reset_tokens(*this, tokens);
}

}  // namespace tarvo::net::detail
