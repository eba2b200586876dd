#pragma once
// A self-signed certificate for test relays that speak TLS.

#include <filesystem>
#include <string>

namespace tarvo::relay::testing {

// Writes cert.pem and key.pem into `dir`: a self-signed P-256 certificate, valid for an hour,
// for the names in `subject_alt_names` (OpenSSL's form, e.g. "DNS:localhost,IP:127.0.0.1").
void write_test_certificate(const std::filesystem::path& dir,
                            const std::string& subject_alt_names = "DNS:localhost,IP:127.0.0.1");

}  // namespace tarvo::relay::testing
