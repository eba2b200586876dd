#include "detail/conn_config.hpp"

#include "detail/clock.hpp"
#include "tarvo/base/log.hpp"
#include "tarvo/net/relay/wire.hpp"

#include <ngtcp2/ngtcp2_crypto.h>

#include <array>
#include <cstdarg>
#include <cstdio>

namespace tarvo::net::detail {
namespace {

auto& ngtcp2_log() {
  static auto l = base::logger("tarvo_net::ngtcp2");
  return l;
}

// ngtcp2's own trace, for "tarvo_net::ngtcp2=trace": what it sends and receives, path by path.
void ngtcp2_trace(void*, const char* format, ...) {
  std::array<char, 1024> line{};
  va_list args;
  va_start(args, format);
  std::vsnprintf(line.data(), line.size(), format, args);
  va_end(args);
  ngtcp2_log()->trace("{}", line.data());
}

}  // namespace

base::Result<ConnConfig> conn_config(const TransportConfig& cfg, const udp::endpoint& remote,
                                     bool sized_by_path, const std::optional<ServerStart>& server) {
  ConnConfig c;
  ngtcp2_settings& s = c.settings;
  ngtcp2_settings_default(&s);
  s.initial_ts = now_ts();
  s.cc_algo = NGTCP2_CC_ALGO_CUBIC;
  if (ngtcp2_log()->should_log(spdlog::level::trace)) s.log_printf = ngtcp2_trace;
  s.max_window = cfg.receive_window;
  s.max_stream_window = cfg.stream_receive_window;
  s.handshake_timeout =
      static_cast<ngtcp2_duration>(cfg.handshake_timeout.count()) * NGTCP2_MILLISECONDS;
  // ngtcp2 0.12 takes one packet size limit for a connection's life and its discovery never goes
  // past 1,452 bytes though a relay carries more: a connection that moves sizes its own.
  if (sized_by_path) {
    s.max_tx_udp_payload_size = relay::kMaxDatagram;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
  } else if (remote.address().is_loopback()) {
    // Loopback has a 64 KiB MTU: larger packets cost less per byte.
    s.max_tx_udp_payload_size = 60 * 1024;
    s.no_tx_udp_payload_size_shaping = 1;
  }

  ngtcp2_transport_params& p = c.params;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  p.initial_max_stream_data_uni = cfg.stream_receive_window;
  p.initial_max_data = cfg.receive_window;
  p.initial_max_streams_bidi = cfg.max_concurrent_bidi_streams;
  p.initial_max_streams_uni = 0;  // this layer offers no unidirectional streams
  p.max_idle_timeout = cfg.max_idle_timeout.millis() * NGTCP2_MILLISECONDS;
  p.active_connection_id_limit = 4;
  if (!server) return c;

  p.original_dcid = server->hd.dcid;
  if (server->odcid) {
    // The Initial answers our Retry: the client's address is proven.
    p.original_dcid = *server->odcid;
    p.retry_scid = server->hd.dcid;
    p.retry_scid_present = 1;
    s.token = server->hd.token;
  }
  p.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(p.stateless_reset_token,
                                                   server->reset_secret.data(),
                                                   server->reset_secret.size(), &server->scid) != 0)
    return base::Error("creating QUIC connection: no stateless reset token");
  return c;
}

}  // namespace tarvo::net::detail
