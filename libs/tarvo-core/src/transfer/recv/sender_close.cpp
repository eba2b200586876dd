/*
 * Gives the sender a bounded time to close the connection first, then closes it from this side in
 * every case.
 */
#include "transfer/recv/sender_close.hpp"

#include "tarvo/base/async/race.hpp"
#include "transfer/close_codes.hpp"

namespace tarvo::core {

base::Task<std::optional<std::uint64_t>> await_sender_close(net::Connection& conn,
                                                            const CloseCode& code,
                                                            std::string_view detail,
                                                            base::Clock::duration wait) {
  // Whichever ends first wins: the connection's close, or the end of `wait`.
  auto closing = base::race(conn.closed(), base::sleep(wait));
  auto closed = co_await std::move(closing);
  std::optional<std::uint64_t> theirs;
  if (closed.index() == 0) {
    const auto& why = std::get<0>(closed);
    // The code is kept only for an application close by the peer. A timeout or any other close
    // gives nothing.
    if (why.kind == net::CloseReason::Kind::application && why.by_peer) theirs = why.code;
  }
  // Runs even when the peer has already closed.
  close_transfer(conn, code, detail);
  co_return theirs;
}

}  // namespace tarvo::core
