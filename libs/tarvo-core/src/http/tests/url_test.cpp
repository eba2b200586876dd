/*
 * Tests the URL parser. `normalize_url` lowercases the scheme and host, drops the default port for
 * the scheme, adds a "/" path, and lowercases and compresses IPv6 literals, while leaving a scheme
 * such as mailto as written. `parse_url` rejects strings without a scheme or host, with a bad
 * port, or with broken brackets. The last test checks the parts used for connecting.
 */
#include "tarvo/core/http/url.hpp"

#include <gtest/gtest.h>

using namespace tarvo::core;

TEST(Url, NormalisesSpecialSchemes) {
  struct Case {
    const char* in;
    const char* out;
  };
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

TEST(Url, RefusesWhatIsNoUrl) {
  for (const char* bad : {"", "relay.example.org", "https://", "https:///x", "https://h:99999/",
                          "https://h:x/", "https://a b/", "http://[::1/", "1http://h/", "https:h"})
    EXPECT_FALSE(parse_url(bad).ok()) << bad;
}

TEST(Url, PartsForConnecting) {
  // The bare host loses the IPv6 brackets, and the target keeps the query.
  auto u = parse_url("https://[::1]:9/api?x=1");
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u->bare_host(), "::1");
  EXPECT_EQ(u->effective_port(), 9);
  EXPECT_EQ(u->target(), "/api?x=1");
  // With no port written, a wss URL falls back to 443.
  EXPECT_EQ(parse_url("wss://h")->effective_port(), 443);
}
