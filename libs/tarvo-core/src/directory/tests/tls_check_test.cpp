// The client checks the service's certificate: a self-signed one is refused.

#include "tarvo/core/directory/client.hpp"

#include "tarvo/base/async/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <thread>

using namespace tarvo;
using namespace tarvo::core;
namespace ssl = boost::asio::ssl;
using tcp = boost::asio::ip::tcp;

namespace {

// A fresh key and a self-signed certificate for 127.0.0.1, in PEM.
std::pair<std::string, std::string> self_signed() {
  // The key is EC P-256. The certificate gets serial 1 and is valid from now for 3600 s, so it is
  // current while the test runs.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  // The issuer is the subject itself and the certificate's own key signs it, so no CA in the
  // system store vouches for it.
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  // Writes one PEM object into a memory BIO, copies the BIO's bytes into a string, and frees the
  // BIO.
  auto pem = [](auto write) {
    BIO* bio = BIO_new(BIO_s_mem());
    write(bio);
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string out(data, static_cast<std::size_t>(n));
    BIO_free(bio);
    return out;
  };
  std::string cert_pem = pem([&](BIO* b) { PEM_write_bio_X509(b, cert); });
  std::string key_pem =
      pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(cert);
  EVP_PKEY_free(key);
  return {cert_pem, key_pem};
}

}  // namespace

TEST(TlsCheck, SelfSignedCertificateIsRefused) {
  auto [cert, key] = self_signed();
  ssl::context server_tls(ssl::context::tls_server);
  server_tls.use_certificate_chain(boost::asio::buffer(cert));
  server_tls.use_private_key(boost::asio::buffer(key), ssl::context::pem);

  boost::asio::io_context io;
  // Port 0 lets the system pick a free port, which the client's URL then uses.
  tcp::acceptor acceptor(io, tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  const auto port = acceptor.local_endpoint().port();
  // The server uses blocking calls, which need no run() on `io`. It accepts one connection and
  // attempts the handshake, and ignores any error from it.
  std::thread server([&] {
    boost::system::error_code ec;
    ssl::stream<tcp::socket> stream(io, server_tls);
    acceptor.accept(stream.next_layer(), ec);
    if (!ec) stream.handshake(ssl::stream_base::server, ec);
  });

  base::Runtime rt(1);
  auto client = *DirectoryClient::create("https://127.0.0.1:" + std::to_string(port), "tok");
  auto r = rt.block_on(client->relays());
  // The thread is joined before the asserts, because an ASSERT returns early and would leave the
  // thread joinable when it is destroyed.
  server.join();
  ASSERT_FALSE(r.ok());
  // The top message names the API call, and the TLS cause sits deeper in the error chain.
  EXPECT_EQ(r.error().message(), "calling /api/relays");
  EXPECT_NE(r.error().chain().find("certificate verify failed"), std::string::npos)
      << r.error().chain();
}
