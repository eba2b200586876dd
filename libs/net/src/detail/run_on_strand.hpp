#pragma once
// Runs an operation on the endpoint's strand for a caller on another strand, passing the caller's
// cancellation on. Asio's own co_spawn hands the caller's cancellation over through a raw pointer
// that can outlive the operation when the two cross; this signal is shared instead, so a late
// cancellation finds a finished operation and does nothing.

#include "tarvo/base/async/task.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>

#include <memory>

namespace tarvo::net::detail {

template <typename T>
base::Task<T> run_on_strand(base::Executor strand, base::Task<T> op) {
  namespace asio = boost::asio;
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto state = co_await asio::this_coro::cancellation_state;
  auto outer = state.slot();
  if (outer.is_connected())
    outer.assign([signal, strand](asio::cancellation_type type) {
      asio::post(strand, [signal, type] { signal->emit(type); });
    });
  auto running = asio::co_spawn(strand, std::move(op),
                                asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  co_return co_await std::move(running);
}

}  // namespace tarvo::net::detail
