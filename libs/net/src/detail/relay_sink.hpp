#pragma once
// A relay server as a packet sink: packets to a peer's virtual address go over the relay link to
// that peer's endpoint id. The websocket under the link loses nothing, so a full queue holds the
// connection back until its writer has caught up, as a full socket buffer does; a packet dropped
// there would only be sent again.

#include "detail/packet_sink.hpp"
#include "detail/relay_addrs.hpp"
#include "tarvo/net/relay/relay_link.hpp"

#include <memory>

namespace tarvo::net::detail {

class RelaySink final : public PacketSink {
 public:
  // `addrs` outlives the sink. The link does its work on the relay I/O thread, everything else
  // runs on the endpoint's strand.
  RelaySink(std::size_t index, const RelayAddrs& addrs);

  base::Result<void> start(RelayUrl url, SecretKey key) { return link_.start(std::move(url), std::move(key)); }

  SendStatus send(const udp::endpoint& to, std::span<const std::uint8_t> data,
                  std::size_t segment) override;
  base::Task<bool> wait_writable() override;
  const udp::endpoint& local() const override { return local_; }

  std::size_t index() const { return index_; }
  RelayLink& link() { return link_; }
  const RelayLink& link() const { return link_; }
  bool connected() const { return link_.status().state == RelayLinkState::connected; }

 private:
  std::size_t index_;
  udp::endpoint local_;
  const RelayAddrs& addrs_;
  RelayLink link_;
};

}  // namespace tarvo::net::detail
