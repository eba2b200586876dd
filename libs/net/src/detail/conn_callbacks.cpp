/*
 * Builds the ngtcp2 callback table for one role. The crypto callbacks come from ngtcp2's crypto
 * helper. Each of our callbacks turns user_data back into the ConnImpl and forwards to its
 * handler, returning that handler's int as ngtcp2's result. verify_peer_callback reaches the same
 * ConnImpl from a GnuTLS session through the ngtcp2_crypto_conn_ref stored as the session's
 * pointer.
 */
#include "detail/conn_callbacks.hpp"

#include "detail/conn_impl.hpp"

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

namespace tarvo::net::detail {
namespace {

// user_data must point at a live ConnImpl; the cast is not checked.
ConnImpl& self(void* user_data) { return *static_cast<ConnImpl*>(user_data); }

int handshake_completed(ngtcp2_conn*, void* ud) { return self(ud).on_handshake_completed(); }

// The stream offset and the per-stream user data are dropped; only the flags, the stream id and
// the bytes reach ConnImpl.
int recv_stream_data(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t,
                     const std::uint8_t* data, std::size_t len, void* ud, void*) {
  return self(ud).on_stream_data(flags, id, {data, len});
}

int acked_stream_data_offset(ngtcp2_conn*, std::int64_t id, std::uint64_t offset,
                             std::uint64_t len, void* ud, void*) {
  return self(ud).on_acked(id, offset, len);
}

int stream_open(ngtcp2_conn*, std::int64_t id, void* ud) { return self(ud).on_stream_open(id); }

int stream_close(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
  return self(ud).on_stream_close(id);
}

int stream_reset(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud,
                 void*) {
  return self(ud).on_stream_reset(id, code);
}

int extend_max_stream_data(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
  return self(ud).on_extend_max_stream_data(id);
}

int extend_max_local_streams_bidi(ngtcp2_conn*, std::uint64_t, void* ud) {
  return self(ud).on_extend_max_local_streams_bidi();
}

// Every random byte ngtcp2 asks for comes from libsodium's randombytes_buf.
void rand(std::uint8_t* dest, std::size_t len, const ngtcp2_rand_ctx*) {
  randombytes_buf(dest, len);
}

int get_new_connection_id(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t len,
                          void* ud) {
  return self(ud).on_new_cid(cid, token, len);
}

int remove_connection_id(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
  return self(ud).on_remove_cid(cid);
}

int recv_stateless_reset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
  return self(ud).on_stateless_reset();
}

int path_validation(ngtcp2_conn*, std::uint32_t, const ngtcp2_path* path,
                    ngtcp2_path_validation_result res, void* ud) {
  return self(ud).on_path_validation(path, res);
}

// Every argument except user_data is ignored; ConnImpl is only told that a peer connection ID's
// status changed.
int dcid_status(ngtcp2_conn*, int, std::uint64_t, const ngtcp2_cid*, const std::uint8_t*, void* ud) {
  return self(ud).on_dcid_status();
}

}  // namespace

ngtcp2_callbacks make_callbacks(bool server) {
  ngtcp2_callbacks cb{};
  // A server must handle a client's first Initial packet. A client must write that Initial and
  // handle a Retry.
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  // A client is done once the server confirmed it (and so accepted its certificate).
  if (server)
    cb.handshake_completed = handshake_completed;
  else
    cb.handshake_confirmed = handshake_completed;
  // These forward the stream, flow-control, connection ID, reset and path events to ConnImpl. All
  // of them are set for both roles.
  cb.recv_stream_data = recv_stream_data;
  cb.acked_stream_data_offset = acked_stream_data_offset;
  cb.stream_open = stream_open;
  cb.stream_close = stream_close;
  cb.stream_reset = stream_reset;
  cb.extend_max_stream_data = extend_max_stream_data;
  cb.extend_max_local_streams_bidi = extend_max_local_streams_bidi;
  cb.rand = rand;
  cb.get_new_connection_id = get_new_connection_id;
  cb.remove_connection_id = remove_connection_id;
  cb.recv_stateless_reset = recv_stateless_reset;
  cb.path_validation = path_validation;
  cb.dcid_status = dcid_status;
  return cb;
}

// The GnuTLS session's pointer must be an ngtcp2_crypto_conn_ref whose user_data is the ConnImpl.
int verify_peer_callback(void* session) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(
      gnutls_session_get_ptr(static_cast<gnutls_session_t>(session)));
  return static_cast<ConnImpl*>(ref->user_data)->on_verify_peer();
}

}  // namespace tarvo::net::detail
