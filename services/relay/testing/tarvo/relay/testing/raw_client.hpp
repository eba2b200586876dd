#pragma once
// A relay client that speaks the wire format by hand, to answer challenges the way a link never
// would, or to read at its own pace; and bare connections that never say a word.

#include "tarvo/net/relay/wire.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>
#include <string>

namespace tarvo::relay::testing {

namespace wire = net::relay;

// A TCP socket to the relay on loopback from `source` (any 127.x address is this host's), with a
// receive buffer of `receive_buffer` bytes when given.
inline void connect_from(boost::asio::ip::tcp::socket& s, std::uint16_t port,
                         const std::string& source,
                         std::optional<int> receive_buffer = std::nullopt) {
  namespace ip = boost::asio::ip;
  s.open(ip::tcp::v4());
  if (receive_buffer) s.set_option(boost::asio::socket_base::receive_buffer_size(*receive_buffer));
  s.bind({ip::make_address(source), 0});
  s.connect({ip::address_v4::loopback(), port});
}

struct RawClient {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};

  // Throws when the relay does not take the connection.
  explicit RawClient(std::uint16_t port, const std::string& source = "127.0.0.1",
                     std::optional<int> receive_buffer = std::nullopt) {
    connect_from(ws.next_layer(), port, source, receive_buffer);
    ws.handshake("127.0.0.1:" + std::to_string(port), "/");
    ws.binary(true);
  }
  wire::Bytes read() {
    boost::beast::flat_buffer b;
    ws.read(b);
    auto p = static_cast<const std::uint8_t*>(b.data().data());
    return wire::Bytes(p, p + b.size());
  }
  void write(const wire::Bytes& m) { ws.write(boost::asio::buffer(m)); }
  wire::Nonce challenge() { return std::get<wire::Challenge>(*wire::decode(read())).nonce; }
  // The relay's answer to the key proof.
  wire::Message answer(const wire::Bytes& auth) {
    write(auth);
    return *wire::decode(read());
  }
};

inline wire::Bytes auth_for(const net::SecretKey& key, const std::string& url,
                            const wire::Nonce& nonce) {
  return wire::encode(
      wire::Auth{wire::kVersion, key.public_key(), wire::sign_auth(key, url, nonce)});
}

// A client that has proven `key` at the relay.
inline bool prove(RawClient& c, const net::SecretKey& key, const std::string& url) {
  return std::holds_alternative<wire::Welcome>(c.answer(auth_for(key, url, c.challenge())));
}

// One datagrams message of one record.
inline wire::Bytes one_record(const wire::RawId& to, std::span<const std::uint8_t> data) {
  wire::Bytes m{static_cast<std::uint8_t>(wire::MsgType::datagrams)};
  wire::append_record(m, to, data);
  return m;
}

// One datagrams message of as many copies of `datagram` for `to` as fit.
inline wire::Bytes full_message(const wire::RawId& to, std::span<const std::uint8_t> datagram) {
  wire::Bytes m{static_cast<std::uint8_t>(wire::MsgType::datagrams)};
  while (m.size() + wire::kRecordHeader + datagram.size() <= wire::kMaxMessage)
    wire::append_record(m, to, datagram);
  return m;
}

}  // namespace tarvo::relay::testing
