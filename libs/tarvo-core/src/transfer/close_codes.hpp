#pragma once
// How either side closes a transfer's connection, and what the other side's close says: the code,
// and after the code's own word an optional detail for the user ("failed: the receiver cannot
// write to its folder: No space left on device"). A peer that reads only the code is not bothered
// by the detail.

#include "tarvo/core/protocol/messages.hpp"
#include "tarvo/net/connection.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace tarvo::core {

// The reason bytes of a close: the code's word, then ": " and `detail` when there is one.
std::string close_reason_text(const CloseCode& code, std::string_view detail = {});

void close_transfer(net::Connection& conn, const CloseCode& code, std::string_view detail = {});

// The detail of the peer's close when it closed the connection with this code (empty when it gave
// none); nothing when the connection is open or ended otherwise.
std::optional<std::string> peer_closed_with(const net::Connection& conn, const CloseCode& code);

}  // namespace tarvo::core
