#pragma once
// One QUIC connection on ngtcp2: reading packets (conn_impl.cpp), writing them, batched for
// segmentation offload, and expiry (conn_send.cpp), streams (conn_streams.cpp), closing
// (conn_close.cpp), paths (conn_paths.cpp, conn_migration.cpp), kept apart as in ngtcp2's own
// examples. Every member runs on the endpoint's strand; the endpoint is reached only through
// `ConnHost` (conn_host.hpp).

#include "detail/addr_state.hpp"
#include "detail/conn_host.hpp"
#include "detail/half_open_places.hpp"
#include "detail/packet_sink.hpp"
#include "detail/path_steering.hpp"
#include "detail/send_window.hpp"
#include "detail/strand_notify.hpp"
#include "detail/stream_state.hpp"
#include "tarvo/base/error.hpp"
#include "tarvo/base/log.hpp"
#include "tarvo/net/addr_watcher.hpp"
#include "tarvo/net/close_reason.hpp"
#include "tarvo/net/endpoint_id.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <boost/asio/steady_timer.hpp>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

namespace tarvo::net::detail {

// The log of the connection's files (calls, sending, paths, migration).
inline auto& connection_log() {
  static auto l = base::logger("tarvo_net::connection");
  return l;
}

class ConnImpl : public std::enable_shared_from_this<ConnImpl> {
 public:
  static base::Result<std::shared_ptr<ConnImpl>> make_client(std::shared_ptr<ConnHost> host,
                                                             PacketPath path, EndpointId expected,
                                                             std::string alpn);
  // `odcid`: the client's first destination id, when this Initial answers a Retry (its address is
  // then proven).
  static base::Result<std::shared_ptr<ConnImpl>> make_server(
      std::shared_ptr<ConnHost> host, PacketPath path, const ngtcp2_pkt_hd& hd,
      const std::optional<ngtcp2_cid>& odcid);
  ~ConnImpl();
  ConnImpl(const ConnImpl&) = delete;
  ConnImpl& operator=(const ConnImpl&) = delete;

  // Feeds one received packet; the caller flushes afterwards.
  void read_packet(const PacketPath& path, std::span<const std::uint8_t> pkt);
  // Writes every packet ngtcp2 has ready (up to its send quantum) and re-arms the timer.
  void flush();
  // Flushes once, soon, for any number of calls before then.
  void schedule_flush();

  // Application close; a no-op once closed.
  void close_app(std::uint64_t code, std::string_view reason);
  // Transport close with a QUIC error code and a reason; a no-op once closed.
  void close_transport(std::uint64_t code, std::string_view reason);
  // Closes the connection unless the peer opens a stream within `timeout`.
  void require_stream_within(std::chrono::milliseconds timeout);
  // accept() took the connection: it no longer holds a half-open place.
  void release_half_open();
  // The endpoint is going away: close and forget at once.
  void close_for_shutdown(std::string_view reason);
  // Drops the connection without a word (a cancelled dial).
  void abandon();
  // Ends a handshake that cannot succeed (the peer is not at the relay) with this reason.
  void abort_handshake(std::string reason);

  bool handshake_done() const { return handshake_done_; }
  // Readable from any thread.
  std::optional<CloseReason> close_reason() const;
  // The reason as an error: "connection closed: {}".
  base::Error closed_error() const;
  const EndpointId& remote_id() const { return remote_id_; }
  // The current path (strand only).
  const PacketPath& path() const { return path_; }
  bool uses_remote(const udp::endpoint& remote) const;
  const std::string& alpn() const { return alpn_; }
  const std::optional<std::string>& auth_error() const { return auth_error_; }
  std::vector<PathInfo> paths() const;
  PathWatcher watch_paths() const { return PathWatcher(path_state_); }
  const base::Executor& strand() const { return strand_; }

  // Stream operations, awaited from any executor: their steps run on the strand.
  base::Task<base::Result<std::shared_ptr<StreamState>>> open_bi();
  base::Task<base::Result<std::shared_ptr<StreamState>>> accept_bi();
  base::Task<base::Result<void>> write(std::shared_ptr<StreamState> s,
                                       std::span<const std::uint8_t> data);
  // `data`: a writer's bytes, made by `Chunk::owned`.
  base::Task<base::Result<void>> write_owned(std::shared_ptr<StreamState> s, Chunk data);
  base::Task<base::Result<std::size_t>> read(std::shared_ptr<StreamState> s,
                                             std::span<std::uint8_t> out, bool exact);
  // On the strand.
  base::Result<void> finish(StreamState& s);
  // Why no more bytes may be written to the stream, if anything stops it.
  std::optional<base::Error> write_refused(const StreamState& s) const;
  void reset_stream(StreamState& s, std::uint64_t code);
  void stop_stream(StreamState& s, std::uint64_t code);

  // Completes at the handshake's end or the connection's close.
  base::Task<void> wait_state_change() { return state_changed_.wait(); }
  base::Task<CloseReason> wait_closed();

  // ngtcp2 callbacks.
  int on_handshake_completed();
  int on_stream_data(std::uint32_t flags, std::int64_t id, std::span<const std::uint8_t> data);
  int on_acked(std::int64_t id, std::uint64_t offset, std::uint64_t len);
  int on_stream_open(std::int64_t id);
  int on_stream_close(std::int64_t id);
  int on_stream_reset(std::int64_t id, std::uint64_t code);
  int on_extend_max_stream_data(std::int64_t id);
  int on_extend_max_local_streams_bidi();
  int on_new_cid(ngtcp2_cid* cid, std::uint8_t* token, std::size_t len);
  int on_remove_cid(const ngtcp2_cid* cid);
  int on_verify_peer();
  int on_stateless_reset();
  int on_path_validation(const ngtcp2_path* path, ngtcp2_path_validation_result res);
  // A direct address of the peer answered the endpoint's ping: the dialler of a connection that
  // started on a relay probes it and moves there once it validates. Ignored by any other.
  void direct_path_answered(const udp::endpoint& remote);
  // The handshake is done and the connection neither closing nor closed.
  bool is_open() const { return phase_ == Phase::open; }
  int on_dcid_status() {
    tokens_dirty_ = true;
    return 0;
  }

  ngtcp2_conn* raw() const { return conn_; }

 private:
  enum class Phase { handshake, open, closing, draining, gone };

  ConnImpl(std::shared_ptr<ConnHost> host, PacketPath path, bool server);
  // What client and server do alike once ngtcp2 has the connection: TLS, keep-alive.
  base::Result<void> start(const std::vector<std::string>& alpns);
  base::Result<void> init_tls(const std::vector<std::string>& alpns);

  void enqueue(StreamState& s);
  // `n` bytes of the stream were read: room in the windows again.
  void consumed(StreamState& s, std::size_t n);
  // Takes back a waiting read's room: the bytes that landed in it, counted as read.
  std::size_t take_room(StreamState& s);
  void on_peer_stopped(StreamState& s);
  void close_locally(CloseReason::Kind kind, std::uint64_t code, std::string_view reason);
  // The size of a full packet on the current path, and the room ngtcp2 gets to write one.
  struct PacketSizes {
    std::size_t full = 0;
    std::size_t room = 0;
  };
  PacketSizes packet_sizes() const;
  bool write_batch(ngtcp2_tstamp ts);
  bool send_packets(const PacketPath& path, std::span<const std::uint8_t> data, std::size_t segment);
  // Writes the connection close with this error, keeps it for retransmission and sends it.
  ngtcp2_ssize send_close_packet(const ngtcp2_connection_close_error& cc);
  void wait_writable();
  void arm_timer();
  void on_expiry();
  void fail(int liberr);
  void finish_close(CloseReason reason, ngtcp2_tstamp linger);
  void forget();
  void wake_all();
  // The handshake of a server connection just completed: counted, queued for accept(), or
  // refused when its peer or the endpoint has too many connections.
  void admit();
  // A stream was opened: an incoming connection is in use.
  void note_in_use();
  // `bytes` more of the streams' bytes were read here or acknowledged by the peer.
  void note_progress(std::uint64_t bytes);
  void release_slots();
  void add_cid(std::span<const std::uint8_t> cid);
  static base::Task<void> drain_blocked(std::shared_ptr<ConnImpl> self);
  std::shared_ptr<StreamState> stream(std::int64_t id) const;

  // Paths: the ones known with their counters, the current one taken from ngtcp2, and the copies
  // for readers and watchers off the strand.
  struct KnownPath {
    PacketPath path;
    bool validated = false;
    std::uint64_t sent = 0, received = 0;
  };
  KnownPath& known(const PacketPath& p);
  // This layer's form of a path of ngtcp2's; the sink found by the address where ngtcp2 has none.
  PacketPath path_of(const ngtcp2_path& p) const;
  void count_path_bytes(const PacketPath& p, std::size_t sent, std::size_t received);
  // Follows ngtcp2's current path and publishes the paths (their counters each time, a change
  // to watchers only when the set, a mark or the selection changed).
  void sync_path();
  void publish_paths(bool changed);
  // Tells the endpoint's table the peer's reset tokens for the active ids.
  void refresh_reset_tokens();

  // Probes, moves to a validated direct path, or back to the relay; run at every flush.
  void steer_paths(ngtcp2_tstamp now);
  void note_received(const PacketPath& path, ngtcp2_tstamp now);

  std::shared_ptr<ConnHost> host_;
  base::Executor strand_;
  PacketPath path_;
  bool server_;
  // Started on a relay: packets are sized by the path in use (packet_sizes).
  bool sized_by_path_;
  ngtcp2_conn* conn_ = nullptr;
  gnutls_session_t tls_ = nullptr;
  ngtcp2_crypto_conn_ref conn_ref_{};
  ngtcp2_path_storage local_path_{};

  std::optional<EndpointId> expected_;
  EndpointId remote_id_;
  std::string alpn_;
  std::optional<std::string> auth_error_;

  Phase phase_ = Phase::handshake;
  bool handshake_done_ = false;
  bool admit_pending_ = false;    // the handshake completed inside the packet being read
  bool reset_received_ = false;   // the peer answered with a stateless reset
  bool peer_opened_stream_ = false;
  std::uint64_t packets_while_closing_ = 0;
  // The places this connection holds among the endpoint's half-open and incoming ones.
  std::optional<PlaceTicket> half_open_place_;
  std::optional<PlaceTicket> incoming_place_;
  bool in_use_ = false;  // a stream was opened, by either side
  std::uint64_t progress_bytes_ = 0;  // read or acknowledged since the admission last heard
  std::chrono::steady_clock::time_point progress_told_{};
  bool tokens_dirty_ = true;
  bool paths_changed_ = false;  // a path added, dropped, validated or selected since publishing
  std::vector<KnownPath> known_;
  std::shared_ptr<PathState> path_state_ = std::make_shared<PathState>();
  // Moving between the relay and a direct path (a client's relayed connection only).
  PathSteering steering_;
  std::optional<CloseReason> close_reason_;
  std::vector<std::uint8_t> close_packet_;
  // Copies for readers off the strand.
  mutable std::mutex shared_mu_;
  std::optional<CloseReason> shared_close_;
  std::vector<PathInfo> shared_paths_;

  std::unordered_map<std::int64_t, std::shared_ptr<StreamState>> streams_;
  std::deque<std::shared_ptr<StreamState>> incoming_;
  std::deque<std::shared_ptr<StreamState>> sendq_;
  SendWindow window_;

  StrandNotify state_changed_;
  StrandNotify incoming_changed_;
  StrandNotify writable_;
  StrandNotify streams_available_;

  boost::asio::steady_timer timer_;
  std::optional<boost::asio::steady_timer> stream_deadline_;
  ngtcp2_tstamp armed_expiry_ = UINT64_MAX;  // when the pending timer wait fires
  bool expiry_posted_ = false;
  std::vector<std::uint8_t> blocked_tx_;  // a batch the sink refused for now
  std::size_t blocked_segment_ = 0;
  PacketPath blocked_path_;
  bool waiting_writable_ = false;
  bool flush_scheduled_ = false;
};

// What the public handles hold: the last one gone closes the connection with code 0.
class ConnRef {
 public:
  explicit ConnRef(std::shared_ptr<ConnImpl> c) : c_(std::move(c)) {}
  ~ConnRef();
  ConnRef(const ConnRef&) = delete;
  ConnRef& operator=(const ConnRef&) = delete;
  ConnImpl& impl() const { return *c_; }
  const std::shared_ptr<ConnImpl>& shared() const { return c_; }

 private:
  std::shared_ptr<ConnImpl> c_;
};

}  // namespace tarvo::net::detail
