#pragma once
// The ngtcp2 callback table: the crypto helper's callbacks plus ours, which forward to ConnImpl.

#include <ngtcp2/ngtcp2.h>

namespace tarvo::net::detail {

ngtcp2_callbacks make_callbacks(bool server);
// The GnuTLS certificate check, forwarding to the connection behind the session.
int verify_peer_callback(void* session);

}  // namespace tarvo::net::detail
