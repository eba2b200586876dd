#pragma once
// TLS 1.3 credentials made from the endpoint's Ed25519 key: a self-signed certificate that carries
// the key. Peers are authenticated by the key in their certificate, not by any authority.

#include "tarvo/base/error.hpp"
#include "tarvo/net/endpoint_id.hpp"

#include <gnutls/gnutls.h>

#include <memory>
#include <span>
#include <string>

namespace tarvo::net {

// TLS 1.3 only; AES-128-GCM preferred.
inline constexpr const char* kTlsPriority =
    "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:"
    "-GROUP-ALL:+GROUP-X25519:+GROUP-SECP256R1:-SIGN-ALL:+SIGN-EDDSA-ED25519";

class TlsIdentity {
 public:
  static base::Result<std::shared_ptr<TlsIdentity>> create(const SecretKey& key);
  ~TlsIdentity();
  TlsIdentity(const TlsIdentity&) = delete;
  TlsIdentity& operator=(const TlsIdentity&) = delete;

  gnutls_certificate_credentials_t credentials() const { return cred_; }

 private:
  TlsIdentity() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

// The Ed25519 key of the peer's certificate; an error when it sent none or another kind.
base::Result<EndpointId> peer_endpoint_id(gnutls_session_t session);

// "{what}: {gnutls text}".
base::Error tls_error(std::string_view what, int rv);

}  // namespace tarvo::net
