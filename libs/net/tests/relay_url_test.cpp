/*
 * Checks parse_relay_url against a table of URLs: each must either parse or fail with an error
 * whose chain contains the given text.
 */
#include "tarvo/net/relay/relay_url.hpp"

#include <gtest/gtest.h>

namespace tarvo::net::relay {
namespace {

// Which URLs a link dials; the parts it takes from them are the URL parser's.
TEST(RelayUrl, AcceptsWssAndLoopbackWsOnly) {
  struct Case {
    const char* in;
    const char* error;  // a part of the refusal's text; empty when accepted
  };
  const Case cases[] = {
      {"wss://relay.example.org/", ""},
      {"wss://Relay.Example.org:8443/r?k=v#f", ""},
      {"wss://[2001:db8::1]/", ""},
      {"ws://127.0.0.1:4433/", ""},
      {"ws://localhost?x", ""},
      {"ws://[::1]:9/", ""},
      {"https://relay.example.org/", "is not ws:// or wss://"},
      {"http://127.0.0.1/", "is not ws:// or wss://"},
      {"WSS://relay.example.org/", "is not ws:// or wss://"},
      {"relay.example.org", "is not ws:// or wss://"},
      {"wss://user:pw@relay.example.org/", "carries credentials"},
      {"ws://192.0.2.1/", "refusing plain ws to 192.0.2.1: only loopback"},
      {"ws://relay.example.org/", "only loopback addresses may go unencrypted"},
      {"wss:///x", "empty host"},
      {"wss://h:65536/", "out of range"},
      {"wss://[::1/", "invalid IPv6 host"},
      {"wss://h/a b", "white space"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parse_relay_url(c.in);
    // An empty error text marks a URL that must parse; c.error is never null, only empty.
    if (*c.error == '\0') {
      EXPECT_TRUE(u.ok()) << u.error().chain();
      continue;
    }
    // ASSERT stops the case here, because u.error() below needs a failed result.
    ASSERT_FALSE(u.ok());
    // Matches a substring of the chain, so only part of the message is fixed, such as "out of
    // range" for port 65536.
    EXPECT_NE(u.error().chain().find(c.error), std::string::npos) << u.error().chain();
  }
}

}  // namespace
}  // namespace tarvo::net::relay
