// TLS 1.3 over TCP loopback with GnuTLS and the endpoint's own priorities and certificate: the
// reference the QUIC figures are measured against.

#include "bench.hpp"
#include "tarvo/net/tls_identity.hpp"

#include <gnutls/gnutls.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace bench {
namespace {

using tarvo::net::kTlsPriority;
using tarvo::net::TlsIdentity;

// GnuTLS signals failure with negative codes. Non-negative values pass through, so byte counts can
// be checked with the same call.
void check(int rv, const char* what) {
  if (rv < 0) throw std::runtime_error(std::string(what) + ": " + gnutls_strerror(rv));
}

// Sets up a session on an already connected socket with the endpoint's priority string and
// certificate. The handshake is retried on non-fatal codes such as GNUTLS_E_AGAIN and throws on a
// fatal one.
gnutls_session_t session_on(int fd, unsigned flags, const TlsIdentity& id) {
  gnutls_session_t s;
  check(gnutls_init(&s, flags), "gnutls_init");
  check(gnutls_priority_set_direct(s, kTlsPriority, nullptr), "priority");
  check(gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, id.credentials()), "credentials");
  gnutls_transport_set_int(s, fd);
  int rv;
  do {
    rv = gnutls_handshake(s);
  } while (rv < 0 && !gnutls_error_is_fatal(rv));
  check(rv, "handshake");
  return s;
}

}  // namespace

// Serves exactly one connection. It reads an 8-byte length in native byte order (both ends share
// the machine), then data until that many bytes have arrived or the peer shuts down. It then sends
// one ack byte and closes its write side.
void serve_tls_tcp(int listen_fd, const tarvo::net::SecretKey& key) {
  auto id = TlsIdentity::create(key);
  if (!id) throw std::runtime_error(id.error().chain());
  const int fd = accept(listen_fd, nullptr, nullptr);
  if (fd < 0) throw std::runtime_error("accept failed");
  gnutls_session_t s = session_on(fd, GNUTLS_SERVER, **id);
  std::uint64_t want = 0;
  check(static_cast<int>(gnutls_record_recv(s, &want, sizeof want)), "reading size");
  std::vector<std::uint8_t> buf(kChunk);
  std::uint64_t got = 0;
  while (got < want) {
    const ssize_t n = gnutls_record_recv(s, buf.data(), buf.size());
    if (n == GNUTLS_E_AGAIN || n == GNUTLS_E_INTERRUPTED) continue;
    check(static_cast<int>(n), "reading");
    // A zero read means the peer shut down, which ends the loop even if fewer than `want` bytes
    // came.
    if (n == 0) break;
    got += static_cast<std::uint64_t>(n);
  }
  const std::uint8_t ack = 1;
  gnutls_record_send(s, &ack, 1);
  gnutls_bye(s, GNUTLS_SHUT_WR);
  gnutls_deinit(s);
  close(fd);
}

// Like send_quic, the clock starts after the connect and the handshake and stops when the ack
// arrives. TCP_NODELAY keeps small writes, such as the 8-byte length, from being held back.
double send_tls_tcp(std::uint16_t port, const tarvo::net::SecretKey& own, std::size_t bytes) {
  auto id = TlsIdentity::create(own);
  if (!id) throw std::runtime_error(id.error().chain());
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
    throw std::runtime_error("connect failed");
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  gnutls_session_t s = session_on(fd, GNUTLS_CLIENT, **id);

  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t want = bytes;
  check(static_cast<int>(gnutls_record_send(s, &want, sizeof want)), "sending size");
  const auto& data = payload();
  std::size_t sent = 0;
  while (sent < bytes) {
    const std::size_t n = std::min(data.size(), bytes - sent);
    std::size_t off = 0;
    // gnutls_record_send may take fewer bytes than asked, since a TLS record carries at most 16
    // KiB, so each chunk is sent in pieces until off reaches n.
    while (off < n) {
      const ssize_t w = gnutls_record_send(s, data.data() + off, n - off);
      if (w == GNUTLS_E_AGAIN || w == GNUTLS_E_INTERRUPTED) continue;
      check(static_cast<int>(w), "sending");
      off += static_cast<std::size_t>(w);
    }
    sent += n;
  }
  std::uint8_t ack = 0;
  check(static_cast<int>(gnutls_record_recv(s, &ack, 1)), "reading ack");
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  gnutls_deinit(s);
  close(fd);
  return static_cast<double>(bytes) / 1e6 / secs;
}

}  // namespace bench
