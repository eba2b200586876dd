/*
 * Checks that each RelayChoice and the mdns flag reach the bound endpoint. Default gives the
 * preset, a custom list with a repeated URL keeps one copy of each in order, an empty custom list
 * gives list mode with no relays, and Disabled gives off. mdns true advertises the service "tarvo"
 * and false advertises none. Each case starts a node on a one-thread runtime and shuts it down
 * before the next case.
 */
#include "tarvo/core/node/node.hpp"

#include "tarvo/base/async/runtime.hpp"

#include <gtest/gtest.h>

using namespace tarvo;
using namespace tarvo::core;
using Mode = net::RelayConfig::Mode;

TEST(NodeOptions, RelayChoiceAndDiscoveryReachTheEndpoint) {
  struct Case {
    const char* name;
    RelayChoice choice;
    bool mdns;
    net::RelayConfig relays;
  } cases[] = {
      {"default", {RelayChoice::Default{}}, true, {Mode::preset, {}}},
      {"custom, equal URLs once",
       {RelayChoice::Custom{{"https://a.example/", "https://b.example/", "https://a.example/"}}},
       false,
       {Mode::list, {{"https://a.example/"}, {"https://b.example/"}}}},
      // A list whose URLs all failed to parse upstream means no relay, not the preset.
      {"custom, empty", {RelayChoice::Custom{{}}}, true, {Mode::list, {}}},
      {"disabled", {RelayChoice::Disabled{}}, false, {Mode::off, {}}},
  };
  base::Runtime rt(1);
  for (auto& c : cases) {
    auto [tx, rx] = base::make_channel<Event>(kEventChannelCapacity);
    NodeOptions options;
    options.secret_key = net::SecretKey::generate();
    options.relay_choice = c.choice;
    options.mdns = c.mdns;
    // No offer handler is passed; these cases only bind and never receive an offer.
    auto node = rt.block_on(Node::start(options, nullptr, tx));
    ASSERT_TRUE(node.ok()) << c.name << ": " << node.error().chain();
    // Relay configs compare by mode and URL list, so the order of the URLs matters here.
    EXPECT_EQ(node->endpoint().relays(), c.relays) << c.name;
    EXPECT_EQ(node->endpoint().mdns_service(), c.mdns ? std::optional<std::string>("tarvo") : std::nullopt)
        << c.name;
    rt.block_on(node->shutdown());
  }
}
