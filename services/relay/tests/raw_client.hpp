#pragma once
// A relay client that speaks the wire format by hand, to answer challenges the way a link never
// would, or to read at its own pace.

#include "tarvo/net/relay/wire.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <string>

namespace tarvo::relay::testing {

namespace wire = net::relay;

struct RawClient {
  boost::asio::io_context io;
  boost::beast::websocket::stream<boost::asio::ip::tcp::socket> ws{io};

  // Throws when the relay does not take the connection.
  explicit RawClient(std::uint16_t port) {
    ws.next_layer().connect({boost::asio::ip::address_v4::loopback(), port});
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

inline wire::Bytes auth_for(const net::SecretKey& key, const std::string& url, const wire::Nonce& nonce) {
  return wire::encode(wire::Auth{wire::kVersion, key.public_key(), wire::sign_auth(key, url, nonce)});
}

// A client that has proven `key` at the relay.
inline bool prove(RawClient& c, const net::SecretKey& key, const std::string& url) {
  return std::holds_alternative<wire::Welcome>(c.answer(auth_for(key, url, c.challenge())));
}

}  // namespace tarvo::relay::testing
