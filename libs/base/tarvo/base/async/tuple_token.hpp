#pragma once
// The completion token of an awaited Asio call that hands back its error code instead of
// throwing it: `auto [ec, n] = co_await socket.async_read_some(buffer, base::kTok);`.

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvo::base {

inline constexpr auto kTok = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace tarvo::base
