// What the endpoint answers without any connection state: a client's first Initial admitted,
// answered with a Retry (its token sealed and checked here) or refused, and a stateless reset for
// a packet of a connection it does not know.

#include "detail/addr_text.hpp"
#include "detail/clock.hpp"
#include "detail/endpoint_impl.hpp"

#include <ngtcp2/ngtcp2_crypto.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <chrono>

namespace tarvo::net::detail {
namespace {

const ngtcp2_sockaddr* sockaddr_of(const udp::endpoint& e) {
  return reinterpret_cast<const ngtcp2_sockaddr*>(e.data());
}

// A client answers a Retry at once; a token older than this is refused.
constexpr ngtcp2_duration kRetryTokenLife = 10 * NGTCP2_SECONDS;
// Retry and refusal packets are a few hundred bytes at most, always smaller than the Initial
// (at least 1200 bytes) that they answer.
constexpr std::size_t kStatelessReplyMax = 512;

}  // namespace

void EndpointImpl::on_initial(PacketSink& sock, std::span<const std::uint8_t> pkt,
                              const udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
  std::optional<ngtcp2_cid> odcid;
  auto proof = Admission::Proof::none;
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid original;
    const auto verify = [&](ngtcp2_duration life) {
      return ngtcp2_crypto_verify_retry_token(
                 &original, hd.token.base, hd.token.len, token_secret_.data(), token_secret_.size(),
                 hd.version, sockaddr_of(from), static_cast<ngtcp2_socklen>(from.size()), &hd.dcid,
                 life, now_ts()) == 0;
    };
    if (!verify(kRetryTokenLife)) {
      send_refusal(sock, hd, from, NGTCP2_INVALID_TOKEN, "invalid token");
      return;
    }
    odcid = original;
    // The token's age is sealed in it: asked again with the shorter life.
    const auto wait =
        static_cast<ngtcp2_duration>(options_.limits.room_wait.count()) * NGTCP2_MILLISECONDS;
    proof = wait > 0 && verify(wait) ? Admission::Proof::proven_recently : Admission::Proof::proven;
  }
  const auto verdict = places_.admission().verdict(from.address(), proof);
  switch (verdict.verdict) {
    case Admission::Verdict::refuse:
      endpoint_log()->debug("handshake from {} refused: {}", addr_text(from), verdict.why);
      send_refusal(sock, hd, from, NGTCP2_CONNECTION_REFUSED, verdict.why);
      return;
    case Admission::Verdict::retry: send_retry(sock, hd, from); return;
    case Admission::Verdict::wait: return;
    case Admission::Verdict::accept: break;
  }
  if (verdict.evict) places_.evict(*verdict.evict, kTooManyHandshakes);
  const PacketPath path{&sock, from};
  auto c = ConnImpl::make_server(shared_from_this(), path, hd, odcid);
  if (!c) {
    endpoint_log()->warn("incoming connection from {} failed: {:#}", addr_text(from), c.error());
    return;
  }
  (*c)->read_packet(path, pkt);
  mark_dirty(*c);
}

void EndpointImpl::send_retry(PacketSink& sock, const ngtcp2_pkt_hd& hd, const udp::endpoint& to) {
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  randombytes_buf(scid.data, scid.datalen);
  std::array<std::uint8_t, NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN> token{};
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token.data(), token_secret_.data(), token_secret_.size(), hd.version, sockaddr_of(to),
      static_cast<ngtcp2_socklen>(to.size()), &scid, &hd.dcid, now_ts());
  if (tokenlen < 0) return;
  std::array<std::uint8_t, kStatelessReplyMax> out{};
  const ngtcp2_ssize n =
      ngtcp2_crypto_write_retry(out.data(), out.size(), hd.version, &hd.scid, &scid, &hd.dcid,
                                token.data(), static_cast<std::size_t>(tokenlen));
  if (n <= 0) return;
  (void)sock.send(to, std::span(out).first(static_cast<std::size_t>(n)),
                  static_cast<std::size_t>(n));
}

void EndpointImpl::send_refusal(PacketSink& sock, const ngtcp2_pkt_hd& hd, const udp::endpoint& to,
                                std::uint64_t code, std::string_view reason) {
  std::array<std::uint8_t, kStatelessReplyMax> out{};
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(
      out.data(), out.size(), hd.version, &hd.scid, &hd.dcid, code,
      reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());
  if (n <= 0) return;
  (void)sock.send(to, std::span(out).first(static_cast<std::size_t>(n)),
                  static_cast<std::size_t>(n));
}

void EndpointImpl::send_stateless_reset(PacketSink& sock, std::size_t trigger_size,
                                        std::span<const std::uint8_t> dcid,
                                        const udp::endpoint& to) {
  // Smaller than what triggered it, so that two endpoints can never keep resetting each other,
  // and large enough to look like any other short packet.
  constexpr std::size_t kMinTrigger = 43, kMaxReset = 64, kPerSecond = 64;
  if (trigger_size < kMinTrigger || dcid.size() > NGTCP2_MAX_CIDLEN) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - reset_window_start_ >= std::chrono::seconds(1)) {
    reset_window_start_ = now;
    resets_in_window_ = 0;
  }
  if (++resets_in_window_ > kPerSecond) return;

  ngtcp2_cid cid;
  ngtcp2_cid_init(&cid, dcid.data(), dcid.size());
  std::array<std::uint8_t, NGTCP2_STATELESS_RESET_TOKENLEN> token{};
  if (ngtcp2_crypto_generate_stateless_reset_token(token.data(), reset_secret_.data(),
                                                   reset_secret_.size(), &cid) != 0)
    return;
  std::array<std::uint8_t, kMaxReset> out{};
  const std::size_t size = std::min(trigger_size - 1, kMaxReset);
  std::array<std::uint8_t, kMaxReset> unpredictable{};
  const std::size_t randlen = size - 1 - token.size();
  randombytes_buf(unpredictable.data(), randlen);
  auto n = ngtcp2_pkt_write_stateless_reset(out.data(), size, token.data(), unpredictable.data(),
                                            randlen);
  if (n <= 0) return;
  (void)sock.send(to, std::span(out).first(static_cast<std::size_t>(n)),
                  static_cast<std::size_t>(n));
}

}  // namespace tarvo::net::detail
