/*
 * Encodes and decodes the relay wire messages and builds the key proof. Every message is one type
 * byte followed by its fields; length fields are two bytes, big-endian. Reader walks a received
 * span, and each decode_ helper requires its fields to fill the message exactly, with no bytes
 * left over. decode checks the size cap and chooses a helper by the type byte. auth_text joins a
 * label, the URL and the nonce with zero bytes, and sign_auth and verify_auth sign or check that
 * text with libsodium's detached Ed25519 calls.
 */
#include "tarvo/net/relay/wire.hpp"

#include <sodium.h>

#include <cstring>

namespace tarvo::net::relay {

namespace {

using base::Error;
using base::Result;

// Starts every signed auth text; the zero byte after it keeps it apart from the URL.
constexpr std::string_view kAuthLabel = "tarvo-relay/1 auth";

// Writes two bytes, high byte first, from the low 16 bits of v; for example, 1200 becomes 0x04,
// 0xB0.
void put_u16(Bytes& out, std::size_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// Appends by resize and copy: GCC 12 reads vector::insert after a push_back as out of bounds.
void put(Bytes& out, std::span<const std::uint8_t> b) {
  // An empty span leaves out unchanged.
  if (b.empty()) return;
  const std::size_t at = out.size();
  out.resize(at + b.size());
  std::memcpy(out.data() + at, b.data(), b.size());
}

void put(Bytes& out, std::string_view text) {
  put(out, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// The reserved size counts the type byte as well.
Bytes start(MsgType type, std::size_t size) {
  Bytes out;
  out.reserve(size);
  out.push_back(static_cast<std::uint8_t>(type));
  return out;
}

// Reads a message front to back; every take fails once the bytes run out.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool empty() const { return b_.empty(); }
  std::size_t left() const { return b_.size(); }
  // A short take returns nullopt and leaves the cursor where it was.
  std::optional<std::span<const std::uint8_t>> take(std::size_t n) {
    if (b_.size() < n) return std::nullopt;
    auto out = b_.first(n);
    b_ = b_.subspan(n);
    return out;
  }
  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> array() {
    auto s = take(N);
    if (!s) return std::nullopt;
    std::array<std::uint8_t, N> a;
    std::memcpy(a.data(), s->data(), N);
    return a;
  }
  // Reads high byte first, matching put_u16.
  std::optional<std::uint16_t> u16() {
    auto s = take(2);
    if (!s) return std::nullopt;
    return static_cast<std::uint16_t>(((*s)[0] << 8) | (*s)[1]);
  }

 private:
  std::span<const std::uint8_t> b_;
};

Error malformed(std::string_view what) { return Error::msg("malformed relay {} message", what); }

// Takes every field before a single check; a missing field or any trailing byte makes the message
// malformed.
Result<Message> decode_challenge(Reader& r) {
  Challenge m;
  auto v = r.take(1);
  auto nonce = r.array<kNonceSize>();
  if (!v || !nonce || !r.empty()) return malformed("challenge");
  m.version = (*v)[0];
  m.nonce = *nonce;
  return Message(m);
}

Result<Message> decode_auth(Reader& r) {
  auto v = r.take(1);
  auto id = r.array<EndpointId::kSize>();
  auto sig = r.array<kSignatureSize>();
  if (!v || !id || !sig || !r.empty()) return malformed("auth");
  // from_bytes may reject the id bytes; that error is returned with relay context added.
  auto key = EndpointId::from_bytes(*id);
  if (!key) return context(Result<Message>(key.error()), "relay auth message");
  return Message(Auth{(*v)[0], *key, *sig});
}

// Family byte 4 is followed by 4 address bytes, and 6 by 16, then a 2-byte port; for example, an
// IPv4 body is 1 + 4 + 2 = 7 bytes.
Result<Message> decode_welcome(Reader& r) {
  namespace ip = boost::asio::ip;
  auto family = r.take(1);
  if (!family) return malformed("welcome");
  ip::address addr;
  if ((*family)[0] == 4) {
    auto a = r.array<4>();
    if (!a) return malformed("welcome");
    addr = ip::address_v4(*a);
  } else if ((*family)[0] == 6) {
    auto a = r.array<16>();
    if (!a) return malformed("welcome");
    addr = ip::address_v6(*a);
  } else {
    return malformed("welcome");
  }
  auto port = r.u16();
  if (!port || !r.empty()) return malformed("welcome");
  return Message(Welcome{ip::tcp::endpoint(addr, *port)});
}

// Each record is an id, a u16 length and that many bytes; lengths of 0 or above kMaxDatagram are
// refused, and so is a message with no records.
Result<Message> decode_datagrams(Reader& r) {
  Datagrams m;
  while (!r.empty()) {
    auto peer = r.array<EndpointId::kSize>();
    auto len = r.u16();
    if (!peer || !len) return malformed("datagrams");
    if (*len == 0 || *len > kMaxDatagram)
      return Error::msg("relay datagram of {} bytes (at most {} allowed)", *len, kMaxDatagram);
    auto data = r.take(*len);
    if (!data) return malformed("datagrams");
    m.records.push_back(Record{*peer, *data});
  }
  if (m.records.empty()) return malformed("datagrams");
  return Message(std::move(m));
}

Result<Message> decode_absent(Reader& r) {
  Absent m;
  // The body must be a nonzero multiple of the id size, so every array take in the loop below
  // succeeds.
  if (r.empty() || r.left() % EndpointId::kSize != 0) return malformed("absent");
  while (!r.empty()) m.ids.push_back(*r.array<EndpointId::kSize>());
  return Message(std::move(m));
}

}  // namespace

// The layout is label bytes, 0, URL bytes, 0, nonce bytes; sign_auth and verify_auth must build it
// the same way.
Bytes auth_text(std::string_view url, const Nonce& nonce) {
  Bytes out;
  put(out, kAuthLabel);
  out.push_back(0);
  put(out, url);
  out.push_back(0);
  put(out, nonce);
  return out;
}

Signature sign_auth(const SecretKey& key, std::string_view url, const Nonce& nonce) {
  // The signing key copy is zeroed once the signature is made.
  auto sk = key.signing_key();
  auto text = auth_text(url, nonce);
  Signature sig;
  crypto_sign_detached(sig.data(), nullptr, text.data(), text.size(), sk.data());
  sodium_memzero(sk.data(), sk.size());
  return sig;
}

// True only when libsodium returns 0 with the id's bytes used as the public key.
bool verify_auth(const Auth& auth, std::string_view url, const Nonce& nonce) {
  auto text = auth_text(url, nonce);
  return crypto_sign_verify_detached(auth.signature.data(), text.data(), text.size(),
                                     auth.id.bytes().data()) == 0;
}

Nonce random_nonce() {
  (void)SecretKey::generate();  // makes sure libsodium is initialised
  Nonce n;
  randombytes_buf(n.data(), n.size());
  return n;
}

Bytes encode(const Challenge& m) {
  // Reserves room for the type byte, the version byte and the nonce.
  Bytes out = start(MsgType::challenge, 2 + kNonceSize);
  out.push_back(m.version);
  put(out, m.nonce);
  return out;
}

Bytes encode(const Auth& m) {
  Bytes out = start(MsgType::auth, 2 + EndpointId::kSize + kSignatureSize);
  out.push_back(m.version);
  put(out, m.id.span());
  put(out, m.signature);
  return out;
}

Bytes encode(const Welcome& m) {
  // 20 bytes fit the largest case: the type, the family, 16 address bytes and a 2-byte port.
  Bytes out = start(MsgType::welcome, 20);
  const auto addr = m.observed.address();
  if (addr.is_v4()) {
    out.push_back(4);
    put(out, addr.to_v4().to_bytes());
  } else {
    out.push_back(6);
    put(out, addr.to_v6().to_bytes());
  }
  put_u16(out, m.observed.port());
  return out;
}

Bytes encode(const Refused& m) {
  Bytes out = start(MsgType::refused, 1 + m.reason.size());
  put(out, m.reason);
  return out;
}

Bytes encode(const Absent& m) {
  Bytes out = start(MsgType::absent, 1 + m.ids.size() * EndpointId::kSize);
  for (const auto& id : m.ids) put(out, id);
  return out;
}

void append_record(Bytes& message, const RawId& peer, std::span<const std::uint8_t> data) {
  // Every datagram a relay carries passes here: its bytes are copied once, not zeroed first.
  message.insert(message.end(), peer.begin(), peer.end());
  // This is the u16 length that decode_datagrams reads back and checks against kMaxDatagram.
  put_u16(message, data.size());
  message.insert(message.end(), data.begin(), data.end());
}

Result<Message> decode(std::span<const std::uint8_t> bytes) {
  if (bytes.size() > kMaxMessage)
    return Error::msg("relay message of {} bytes (at most {} allowed)", bytes.size(), kMaxMessage);
  Reader r(bytes);
  auto type = r.take(1);
  if (!type) return Error("empty relay message");
  // A type byte that matches no case falls out of the switch to the unknown-type error.
  switch (static_cast<MsgType>((*type)[0])) {
    case MsgType::challenge: return decode_challenge(r);
    case MsgType::auth: return decode_auth(r);
    case MsgType::welcome: return decode_welcome(r);
    case MsgType::refused: {
      // take(left()) always succeeds, so Refused takes all the remaining bytes as its reason, even
      // when there are none.
      auto rest = r.take(r.left());
      return Message(Refused{std::string(rest->begin(), rest->end())});
    }
    case MsgType::datagrams: return decode_datagrams(r);
    case MsgType::absent: return decode_absent(r);
  }
  return Error::msg("unknown relay message type {}", (*type)[0]);
}

}  // namespace tarvo::net::relay
