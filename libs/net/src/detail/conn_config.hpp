#pragma once
// What a new connection tells ngtcp2: its settings and the transport parameters it offers, the
// same for client and server but for what a server answers the client's first Initial with.

#include "detail/packet_sink.hpp"
#include "tarvo/base/error.hpp"
#include "tarvo/net/transport_config.hpp"

#include <ngtcp2/ngtcp2.h>

#include <cstdint>
#include <optional>
#include <span>

namespace tarvo::net::detail {

struct ConnConfig {
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
};

// A server connection's start: the client's Initial, the id this side picked, and the client's
// first destination id when the Initial answers a Retry.
struct ServerStart {
  const ngtcp2_pkt_hd& hd;
  const ngtcp2_cid& scid;
  const std::optional<ngtcp2_cid>& odcid;
  std::span<const std::uint8_t> reset_secret;
};

// `sized_by_path`: the connection moves between the relay and direct paths (see
// ConnImpl::packet_sizes). `server`: absent for a client. `hd` must outlive the result.
base::Result<ConnConfig> conn_config(const TransportConfig& cfg, const udp::endpoint& remote,
                                     bool sized_by_path, const std::optional<ServerStart>& server);

}  // namespace tarvo::net::detail
