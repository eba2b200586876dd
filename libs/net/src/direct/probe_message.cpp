/*
 * Encodes, seals and opens the direct-path messages. A frame is kMagic, then the sender's
 * EndpointId in clear, then a random nonce, then a crypto_box sealed with a key precomputed from
 * the two Ed25519 identities converted to Curve25519. Inside the box, the plaintext repeats the
 * sender id and then holds a type byte and the body. frame_sender reads the clear id so a receiver
 * can pick the key before opening, and open requires the clear id, the expected sender and the
 * sealed id to agree. Decoding fails on any short read, unknown type or family, too many
 * candidates, or trailing bytes.
 */
#include "direct/probe_message.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace tarvo::net::direct {
namespace {

namespace ip = boost::asio::ip;

// The type byte as written on the wire; decode_plain refuses any other value.
enum class Type : std::uint8_t { candidates = 1, ping = 2, pong = 3 };

// The clear prefix in front of the sealed box.
constexpr std::size_t kHeader = kMagic.size() + EndpointId::kSize + crypto_box_NONCEBYTES;

void put(Bytes& out, std::span<const std::uint8_t> b) {
  const std::size_t at = out.size();
  out.resize(at + b.size());
  if (!b.empty()) std::memcpy(out.data() + at, b.data(), b.size());
}

void put_addr(Bytes& out, const IpAddr& a) {
  if (a.address().is_v4()) {
    out.push_back(4);
    put(out, a.address().to_v4().to_bytes());
  } else {
    out.push_back(6);
    put(out, a.address().to_v6().to_bytes());
  }
  out.push_back(static_cast<std::uint8_t>(a.port() >> 8));
  out.push_back(static_cast<std::uint8_t>(a.port()));
}

// Reads front to back; every take fails once the bytes run out.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool empty() const { return b_.empty(); }
  template <std::size_t N>
  std::optional<std::array<std::uint8_t, N>> array() {
    if (b_.size() < N) return std::nullopt;
    std::array<std::uint8_t, N> a;
    std::memcpy(a.data(), b_.data(), N);
    b_ = b_.subspan(N);
    return a;
  }
  std::optional<std::uint8_t> u8() {
    auto a = array<1>();
    if (!a) return std::nullopt;
    return (*a)[0];
  }
  std::optional<IpAddr> addr() {
    auto family = u8();
    if (!family) return std::nullopt;
    ip::address address;
    if (*family == 4) {
      auto b = array<4>();
      if (!b) return std::nullopt;
      address = ip::address_v4(*b);
    } else if (*family == 6) {
      auto b = array<16>();
      if (!b) return std::nullopt;
      address = ip::address_v6(*b);
    } else {
      return std::nullopt;
    }
    auto port = array<2>();
    if (!port) return std::nullopt;
    // Big-endian: bytes 0x01 0xbb give port 443.
    return IpAddr(address, static_cast<std::uint16_t>(((*port)[0] << 8) | (*port)[1]));
  }

 private:
  std::span<const std::uint8_t> b_;
};

base::Error malformed(std::string_view what) { return base::Error::msg("malformed direct-path {}", what); }

}  // namespace

std::optional<SealKey> SealKey::between(const SecretKey& own, const EndpointId& peer) {
  std::array<std::uint8_t, crypto_box_PUBLICKEYBYTES> peer_x{};
  std::array<std::uint8_t, crypto_box_SECRETKEYBYTES> own_x{};
  auto signing = own.signing_key();
  // Either conversion fails for a key that is not a valid point, and that path returns nullopt.
  const bool converted = crypto_sign_ed25519_pk_to_curve25519(peer_x.data(), peer.bytes().data()) == 0 &&
                         crypto_sign_ed25519_sk_to_curve25519(own_x.data(), signing.data()) == 0;
  SealKey k;
  // Both sides derive the same key from their own secret and the other's public key.
  const bool shared = converted && crypto_box_beforenm(k.key_.data(), peer_x.data(), own_x.data()) == 0;
  // The converted secret and the signing-key copy are wiped whether or not derivation succeeded.
  sodium_memzero(own_x.data(), own_x.size());
  sodium_memzero(signing.data(), signing.size());
  if (!shared) return std::nullopt;
  return k;
}

SealKey::~SealKey() { sodium_memzero(key_.data(), key_.size()); }

bool is_probe_frame(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), bytes.begin());
}

std::optional<EndpointId::Bytes> frame_sender(std::span<const std::uint8_t> frame) {
  // Also requires room for the MAC, so open can size the plaintext as the box length minus the
  // MAC.
  if (!is_probe_frame(frame) || frame.size() < kHeader + crypto_box_MACBYTES) return std::nullopt;
  EndpointId::Bytes id;
  std::memcpy(id.data(), frame.data() + kMagic.size(), id.size());
  return id;
}

Bytes encode_plain(const Message& m) {
  Bytes out;
  out.reserve(64);
  put(out, m.sender.span());
  std::visit(
      [&](const auto& body) {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, Candidates>) {
          out.push_back(static_cast<std::uint8_t>(Type::candidates));
          // Writes at most kMaxCandidates addresses, so the count fits in one byte. Addresses
          // beyond that are left out.
          const std::size_t n = std::min(body.addrs.size(), kMaxCandidates);
          out.push_back(static_cast<std::uint8_t>(n));
          for (std::size_t i = 0; i < n; ++i) put_addr(out, body.addrs[i]);
        } else if constexpr (std::is_same_v<T, Ping>) {
          out.push_back(static_cast<std::uint8_t>(Type::ping));
          put(out, body.txid);
        } else {
          out.push_back(static_cast<std::uint8_t>(Type::pong));
          put(out, body.txid);
          put_addr(out, body.observed);
        }
      },
      m.body);
  return out;
}

base::Result<Message> decode_plain(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto sender_bytes = r.array<EndpointId::kSize>();
  auto type = r.u8();
  if (!sender_bytes || !type) return malformed("message");
  auto sender = EndpointId::from_bytes(*sender_bytes);
  if (!sender) return malformed("sender");
  // The Candidates placeholder is replaced in every case that gets past the switch.
  Message m{*sender, Candidates{}};
  switch (static_cast<Type>(*type)) {
    case Type::candidates: {
      auto n = r.u8();
      // Refuses a count above kMaxCandidates, the same limit the encoder keeps.
      if (!n || *n > kMaxCandidates) return malformed("candidates");
      Candidates c;
      for (std::size_t i = 0; i < *n; ++i) {
        auto a = r.addr();
        if (!a) return malformed("candidates");
        c.addrs.push_back(*a);
      }
      m.body = std::move(c);
      break;
    }
    case Type::ping: {
      auto txid = r.array<kTxidSize>();
      if (!txid) return malformed("ping");
      m.body = Ping{*txid};
      break;
    }
    case Type::pong: {
      auto txid = r.array<kTxidSize>();
      auto observed = r.addr();
      if (!txid || !observed) return malformed("pong");
      m.body = Pong{*txid, *observed};
      break;
    }
    default:
      return malformed("message type");
  }
  // A message must use up the plaintext exactly.
  if (!r.empty()) return malformed("message: trailing bytes");
  return m;
}

Bytes seal(const SealKey& key, const Message& m) {
  const Bytes plain = encode_plain(m);
  // Layout: magic, sender id, nonce, then the MAC and the ciphertext.
  Bytes out(kHeader + crypto_box_MACBYTES + plain.size());
  std::memcpy(out.data(), kMagic.data(), kMagic.size());
  std::memcpy(out.data() + kMagic.size(), m.sender.bytes().data(), EndpointId::kSize);
  std::uint8_t* nonce = out.data() + kMagic.size() + EndpointId::kSize;
  // A fresh random nonce for each message lets one precomputed key seal many messages.
  randombytes_buf(nonce, crypto_box_NONCEBYTES);
  crypto_box_easy_afternm(out.data() + kHeader, plain.data(), plain.size(), nonce, key.bytes().data());
  return out;
}

base::Result<Message> open(const SealKey& key, const EndpointId& sender, std::span<const std::uint8_t> frame) {
  auto claimed = frame_sender(frame);
  if (!claimed) return malformed("frame");
  // The clear id must name the same sender whose key the caller chose.
  if (*claimed != sender.bytes()) return base::Error("direct-path message from another sender");
  const std::uint8_t* nonce = frame.data() + kMagic.size() + EndpointId::kSize;
  const auto box = frame.subspan(kHeader);
  // frame_sender's length check guarantees the box is at least MAC-sized, so this size never
  // wraps.
  Bytes plain(box.size() - crypto_box_MACBYTES);
  if (crypto_box_open_easy_afternm(plain.data(), box.data(), box.size(), nonce, key.bytes().data()) != 0)
    return base::Error("direct-path message does not open");
  TARVO_TRY(m, decode_plain(plain));
  // The sealed id must match as well, which binds the sender inside the authenticated plaintext.
  if (m.sender != sender) return base::Error("direct-path message names another sender inside");
  return m;
}

}  // namespace tarvo::net::direct
