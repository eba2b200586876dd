/*
 * Tests URL handling: normalisation of special schemes, the inputs parse_url refuses, the parts a
 * dial takes (bare host, effective port, request target, Host header), and the rule that plain
 * schemes may reach loopback hosts only.
 */
#include "tarvo/base/url.hpp"

#include <gtest/gtest.h>

using namespace tarvo::base;

TEST(Url, NormalisesSpecialSchemes) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Scheme and host are lowercased, a default port (443 for https and wss, 80 for http) or an
  // empty port is dropped, and an empty path becomes "/". IPv6 hosts are lowercased and shortened,
  // e.g. 0DB8 to db8. A non-special scheme such as mailto is left untouched.
  const Case cases[] = {
      {"HTTPS://Relay.Example.ORG", "https://relay.example.org/"},
      {"https://relay.example.org:443/", "https://relay.example.org/"},
      {"http://h:80", "http://h/"},
      {"wss://h:443/x", "wss://h/x"},
      {"https://h:8443/a/b?q=1#f", "https://h:8443/a/b?q=1#f"},
      {"http://[2001:0DB8::1]:8080", "http://[2001:db8::1]:8080/"},
      {"https://user:pw@h/", "https://user:pw@h/"},
      {"https://h:/", "https://h/"},
      {"mailto:a@b.c", "mailto:a@b.c"},
  };
  for (const auto& c : cases) {
    auto r = normalize_url(c.in);
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.error().chain();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

// The refused inputs include a missing scheme, an empty host, a port above 65535, a non-numeric
// port, a space in the host, an unclosed bracket and a scheme starting with a digit.
TEST(Url, RefusesWhatIsNoUrl) {
  for (const char* bad : {"", "relay.example.org", "https://", "https:///x", "https://h:99999/",
                          "https://h:x/", "https://a b/", "http://[::1/", "1http://h/", "https:h"})
    EXPECT_FALSE(parse_url(bad).ok()) << bad;
}

// What a dial takes from a URL, for the forms the relay link (ws, wss) and the HTTP module (http,
// https) accept.
TEST(Url, PartsForConnecting) {
  struct Case {
    const char* in;
    const char* bare_host;
    std::uint16_t port;
    const char* target;
    const char* host_header;
  };
  // bare_host drops IPv6 brackets. The target keeps the query, drops the fragment and starts with
  // "/" even when the path is empty. The Host header omits the port only when it equals the
  // default, so wss on 443 gives the bare host and wss on 80 gives "host:80".
  const Case cases[] = {
      {"https://[::1]:9/api?x=1", "::1", 9, "/api?x=1", "[::1]:9"},
      {"wss://relay.example.org", "relay.example.org", 443, "/", "relay.example.org"},
      {"wss://relay.example.org:443/", "relay.example.org", 443, "/", "relay.example.org"},
      {"wss://relay.example.org:80/", "relay.example.org", 80, "/", "relay.example.org:80"},
      {"wss://Relay.Example.org:8443/r?k=v#f", "relay.example.org", 8443, "/r?k=v",
       "relay.example.org:8443"},
      {"ws://127.0.0.1:4433/", "127.0.0.1", 4433, "/", "127.0.0.1:4433"},
      {"ws://localhost?k=v#f", "localhost", 80, "/?k=v", "localhost"},
      {"ws://[::1]:7/r/x?a#b", "::1", 7, "/r/x?a", "[::1]:7"},
      {"http://127.0.0.1:8080/api/ws", "127.0.0.1", 8080, "/api/ws", "127.0.0.1:8080"},
      {"http://h:", "h", 80, "/", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = parse_url(c.in);
    ASSERT_TRUE(u.ok()) << u.error().chain();
    EXPECT_EQ(u->bare_host(), c.bare_host);
    EXPECT_EQ(u->effective_port(), c.port);
    EXPECT_EQ(u->target(), c.target);
    EXPECT_EQ(host_header(*u), c.host_header);
  }
}

TEST(Url, PlainOnlyToLoopback) {
  for (const char* ok : {"ws://localhost/", "http://127.0.0.1:1/", "ws://127.8.0.1/",
                         "http://[::1]/", "ws://LOCALHOST/"})
    EXPECT_TRUE(check_plain_host(*parse_url(ok))) << ok;
  for (const char* bad : {"ws://example.org/", "http://10.0.0.1/", "http://[::2]/",
                          "http://localhost.example.org/", "ws://0.0.0.0/"}) {
    auto r = check_plain_host(*parse_url(bad));
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().message().find("only loopback addresses may go unencrypted"),
              std::string::npos);
  }
}
