/*
 * Builds and reads back close reasons of the form "word: detail", with long details cut to fit.
 */
#include "transfer/close_codes.hpp"

namespace tarvo::core {
namespace {

// A close travels in one packet; a detail longer than this is cut, at a character's start.
constexpr std::size_t kMaxDetailBytes = 512;

std::string_view shortened(std::string_view detail) {
  if (detail.size() <= kMaxDetailBytes) return detail;
  std::size_t n = kMaxDetailBytes;
  while (n > 0 && (static_cast<unsigned char>(detail[n]) & 0xC0) == 0x80) --n;
  return detail.substr(0, n);
}

}  // namespace

std::string close_reason_text(const CloseCode& code, std::string_view detail) {
  if (detail.empty()) return std::string(code.reason);
  return fmt::format("{}: {}", code.reason, shortened(detail));
}

void close_transfer(net::Connection& conn, const CloseCode& code, std::string_view detail) {
  conn.close(code.code, close_reason_text(code, detail));
}

std::optional<std::string> peer_closed_with(const net::Connection& conn, const CloseCode& code) {
  auto why = conn.close_reason();
  if (!why || why->kind != net::CloseReason::Kind::application || !why->by_peer || why->code != code.code)
    return std::nullopt;
  std::string_view reason = why->reason;
  const std::string prefix = fmt::format("{}: ", code.reason);
  if (reason.starts_with(prefix)) return std::string(reason.substr(prefix.size()));
  // The code matched, but the reason lacks "word: ", so there is no detail.
  return std::string();
}

}  // namespace tarvo::core
