#pragma once
// The engine's small shared operations: notifications and the dial address of a device.

#include "tarvo/desktop/engine/engine.hpp"
#include "tarvo/net/peer_addr.hpp"

#include <string>
#include <string_view>

namespace tarvo::desktop {

// A desktop notification, unless the user switched notifications off.
void notify(Engine& engine, std::string title, std::string body);

// The dial address of a target device: the parsed endpoint id with the transport addresses that
// the directory published for it, plus every relay of the settings that is a URL. Fails with
// "bad device id".
base::Result<net::PeerAddr> parse_device_id(const Engine& engine, std::string_view device_id);

}  // namespace tarvo::desktop
