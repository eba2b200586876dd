#pragma once
// Between this layer's paths and ngtcp2's: the sink travels as the path's user data.

#include "detail/packet_sink.hpp"

#include <ngtcp2/ngtcp2.h>

#include <algorithm>
#include <cstring>

namespace tarvo::net::detail {

inline udp::endpoint to_endpoint(const ngtcp2_addr& a) {
  udp::endpoint ep;
  std::memcpy(ep.data(), a.addr, std::min<std::size_t>(a.addrlen, sizeof(sockaddr_in6)));
  return ep;
}

// In place: the storage's path points into the storage itself.
inline void init_path(ngtcp2_path_storage& ps, const PacketPath& p) {
  const udp::endpoint& local = p.sink->local();
  ngtcp2_path_storage_init(&ps, reinterpret_cast<const ngtcp2_sockaddr*>(local.data()),
                           static_cast<ngtcp2_socklen>(local.size()),
                           reinterpret_cast<const ngtcp2_sockaddr*>(p.remote.data()),
                           static_cast<ngtcp2_socklen>(p.remote.size()), p.sink);
}

// The path ngtcp2 wrote a packet for; its sink null where ngtcp2 left none on it.
inline PacketPath packet_path_of(const ngtcp2_path& p) {
  return {static_cast<PacketSink*>(p.user_data), to_endpoint(p.remote)};
}

}  // namespace tarvo::net::detail
