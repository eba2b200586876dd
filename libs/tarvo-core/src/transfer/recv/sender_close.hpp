#pragma once
// After this side's last word on a connection (a decline, the DoneAck): the sender closes, and
// the word has arrived, or the wait is over and this side closes.

#include "tarvo/base/async/time.hpp"
#include "tarvo/core/protocol/messages.hpp"
#include "tarvo/net/connection.hpp"

#include <cstdint>
#include <optional>
#include <string_view>

namespace tarvo::core {

// Waits, at most `wait`, for the sender to close, and closes with `code` itself then. The close
// code the sender gave, when it gave one.
base::Task<std::optional<std::uint64_t>> await_sender_close(net::Connection& conn,
                                                            const CloseCode& code,
                                                            std::string_view detail,
                                                            base::Clock::duration wait);

}  // namespace tarvo::core
