/*
 * Builds a self-signed X.509 certificate around an endpoint's Ed25519 key and loads it into GnuTLS
 * certificate credentials. It also reads a peer's Ed25519 public key back out of a TLS session as
 * its EndpointId. create imports the raw key pair, fills and self-signs the certificate, then
 * installs both into credentials owned by the returned TlsIdentity, whose destructor frees them.
 * peer_endpoint_id looks only at the first certificate the peer sent, so identity rests on the
 * key, not on a chain or a name. Owned releases each intermediate GnuTLS object on every return
 * path.
 */
#include "tarvo/net/tls_identity.hpp"

#include <gnutls/abstract.h>
#include <gnutls/x509.h>

#include <ctime>

namespace tarvo::net {
namespace {

// Frees a GnuTLS object at scope exit.
template <typename T, void (*Free)(T)>
struct Owned {
  // Stays null until an init call fills it, so a failed init leaves nothing to free.
  T v = nullptr;
  ~Owned() {
    if (v) Free(v);
  }
};

gnutls_datum_t datum(std::span<const std::uint8_t> b) {
  // The cast fits the datum's non-const pointer field, and the length is narrowed to unsigned.
  return {const_cast<unsigned char*>(b.data()), static_cast<unsigned>(b.size())};
}

}  // namespace

// Puts a description of the failing step before the GnuTLS message for the negative return code.
base::Error tls_error(std::string_view what, int rv) {
  return base::Error::msg("{}: {}", what, gnutls_strerror(rv));
}

base::Result<std::shared_ptr<TlsIdentity>> TlsIdentity::create(const SecretKey& key) {
  const EndpointId pub = key.public_key();
  gnutls_datum_t x = datum(pub.span());
  gnutls_datum_t k = datum(key.bytes());

  Owned<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit> priv;
  int rv = gnutls_x509_privkey_init(&priv.v);
  if (rv < 0) return tls_error("creating private key", rv);
  // For Ed25519, x carries the public key, no y coordinate is passed, and k is the secret key.
  rv = gnutls_x509_privkey_import_ecc_raw(priv.v, GNUTLS_ECC_CURVE_ED25519, &x, nullptr, &k);
  if (rv < 0) return tls_error("importing Ed25519 key", rv);

  Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit> crt;
  rv = gnutls_x509_crt_init(&crt.v);
  if (rv < 0) return tls_error("creating certificate", rv);
  // The common name holds the id text, but peer_endpoint_id reads the identity from the key, not
  // from this name.
  const std::string cn = pub.to_string();
  const unsigned char serial[] = {1};
  const std::time_t now = std::time(nullptr);
  // The chain stops at the first failing setter and leaves its code in rv. Activation is one day
  // (86400 s) back, so peers whose clocks run behind still accept it. Passing crt and priv as
  // issuer makes the certificate self-signed.
  if ((rv = gnutls_x509_crt_set_version(crt.v, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.v, serial, sizeof serial)) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.v, now - 86400)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.v, GNUTLS_X509_NO_WELL_DEFINED_EXPIRATION)) <
          0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt.v, GNUTLS_OID_X520_COMMON_NAME, 0, cn.data(),
                                          static_cast<unsigned>(cn.size()))) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt.v, priv.v)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt.v, crt.v, priv.v, GNUTLS_DIG_SHA512, 0)) < 0)
    return tls_error("building certificate", rv);

  // cred_ stays null until allocation succeeds, and the destructor checks for that, so returning
  // early below is fine.
  std::shared_ptr<TlsIdentity> id(new TlsIdentity());
  rv = gnutls_certificate_allocate_credentials(&id->cred_);
  if (rv < 0) return tls_error("allocating credentials", rv);
  rv = gnutls_certificate_set_x509_key(id->cred_, &crt.v, 1, priv.v);
  if (rv < 0) return tls_error("installing certificate", rv);
  return id;
}

// Frees the credentials only if allocation got as far as filling cred_.
TlsIdentity::~TlsIdentity() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

base::Result<EndpointId> peer_endpoint_id(gnutls_session_t session) {
  // Any peer certificate type other than X.509 is refused before the peer list is read.
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509)
    return base::Error("peer sent no X.509 certificate");
  unsigned n = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &n);
  if (!certs || n == 0) return base::Error("peer sent no certificate");

  Owned<gnutls_x509_crt_t, gnutls_x509_crt_deinit> crt;
  int rv = gnutls_x509_crt_init(&crt.v);
  if (rv < 0) return tls_error("reading peer certificate", rv);
  // certs[0] is the peer's own certificate. Any further entries in the list are ignored.
  rv = gnutls_x509_crt_import(crt.v, &certs[0], GNUTLS_X509_FMT_DER);
  if (rv < 0) return tls_error("reading peer certificate", rv);
  Owned<gnutls_pubkey_t, gnutls_pubkey_deinit> pub;
  rv = gnutls_pubkey_init(&pub.v);
  if (rv < 0) return tls_error("reading peer key", rv);
  rv = gnutls_pubkey_import_x509(pub.v, crt.v, 0);
  if (rv < 0) return tls_error("reading peer key", rv);

  gnutls_ecc_curve_t curve{};
  gnutls_datum_t x{};
  // Keys that are not EC fail here. For Ed25519, only x is requested, since the curve has no y.
  rv = gnutls_pubkey_export_ecc_raw2(pub.v, &curve, &x, nullptr, 0);
  if (rv < 0) return tls_error("peer key is not Ed25519", rv);
  // Collecting the result first lets x.data be released by gnutls_free on both the error path and
  // the success path.
  auto id = [&]() -> base::Result<EndpointId> {
    if (curve != GNUTLS_ECC_CURVE_ED25519) return base::Error("peer key is not Ed25519");
    return EndpointId::from_bytes(std::span<const std::uint8_t>(x.data, x.size));
  }();
  gnutls_free(x.data);
  return id;
}

}  // namespace tarvo::net
