#pragma once
// The relay protocol, version 1: what a relay link and the relay server say to each other over one
// websocket. Both sides include this header; a change to the layout below is a new version.
//
// Every websocket message is binary and starts with a one-byte type; integers are big-endian.
//
//   0x01 challenge  relay -> client   version u8 | nonce [32]
//   0x02 auth       client -> relay   version u8 | endpoint id [32] | signature [64]
//   0x03 welcome    relay -> client   family u8 (4 or 6) | address [4 or 16] | port u16
//   0x04 refused    relay -> client   reason, UTF-8, to the end of the message; the relay closes
//   0x05 datagrams  both ways         record+ ; record = peer id [32] | length u16 | bytes
//                                     client -> relay: the peer is the destination;
//                                     relay -> client: the peer is the authenticated source
//   0x06 absent     relay -> client   endpoint id [32]+ : datagrams to these ids were dropped
//                                     because no client with that id is connected
//
// The relay opens with a fresh random challenge for every connection. The client answers with its
// endpoint id and an Ed25519 signature by that id's key over `auth_text(url, nonce)`, which names the
// relay URL the client dialled: a signature is good for one challenge at one relay only. A client
// that speaks another version reads the challenge's version and gives up with a clear error.
//
// Limits: a message is at most kMaxMessage bytes, a datagram at most kMaxDatagram bytes; a message
// that breaks them, or any malformed message, ends the connection.

#include "tarvo/base/error.hpp"
#include "tarvo/net/endpoint_id.hpp"

#include <boost/asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tarvo::net::relay {

inline constexpr std::uint8_t kVersion = 1;
inline constexpr std::size_t kMaxMessage = 64 * 1024;
inline constexpr std::size_t kMaxDatagram = 2048;
inline constexpr std::size_t kNonceSize = 32;
inline constexpr std::size_t kSignatureSize = 64;
// Peer id and length in front of every datagram.
inline constexpr std::size_t kRecordHeader = EndpointId::kSize + 2;

enum class MsgType : std::uint8_t {
  challenge = 0x01,
  auth = 0x02,
  welcome = 0x03,
  refused = 0x04,
  datagrams = 0x05,
  absent = 0x06,
};

using Nonce = std::array<std::uint8_t, kNonceSize>;
using Signature = std::array<std::uint8_t, kSignatureSize>;
using Bytes = std::vector<std::uint8_t>;

struct Challenge {
  std::uint8_t version = kVersion;
  Nonce nonce{};
};

struct Auth {
  std::uint8_t version = kVersion;
  EndpointId id;
  Signature signature{};
};

struct Welcome {
  boost::asio::ip::tcp::endpoint observed;
};

struct Refused {
  std::string reason;
};

// An endpoint id as raw bytes: records are looked up by these, and checking that they form a
// valid key for every datagram would cost more than forwarding it. Only the auth id is checked.
using RawId = EndpointId::Bytes;

// A datagram inside a datagrams message; the bytes point into the message.
struct Record {
  RawId peer;
  std::span<const std::uint8_t> data;
};

struct Datagrams {
  std::vector<Record> records;
};

struct Absent {
  std::vector<RawId> ids;
};

using Message = std::variant<Challenge, Auth, Welcome, Refused, Datagrams, Absent>;

// The text a client signs to prove its key to the relay at `url`.
Bytes auth_text(std::string_view url, const Nonce& nonce);
Signature sign_auth(const SecretKey& key, std::string_view url, const Nonce& nonce);
bool verify_auth(const Auth& auth, std::string_view url, const Nonce& nonce);
Nonce random_nonce();

Bytes encode(const Challenge& m);
Bytes encode(const Auth& m);
Bytes encode(const Welcome& m);
Bytes encode(const Refused& m);
Bytes encode(const Absent& m);

// Appends one datagram record (to start a datagrams message, push MsgType::datagrams first).
void append_record(Bytes& message, const RawId& peer, std::span<const std::uint8_t> data);

// Decodes one whole message; the records of a datagrams message point into `bytes`.
base::Result<Message> decode(std::span<const std::uint8_t> bytes);

}  // namespace tarvo::net::relay
