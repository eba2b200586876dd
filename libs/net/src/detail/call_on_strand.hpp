#pragma once
// Runs a plain function on the endpoint's strand and resumes the caller with its result: one hop
// there and one back, with no coroutine of its own. The stream operations a transfer makes for
// every file go this way; spawning each of them as a task on the strand cost a dozen allocations
// and three trips through the scheduler. What must wait parks the caller itself on the strand's
// notification (`StrandNotify::wait_since`) and hops again once woken.

#include "tarvo/base/async/task.hpp"

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>

namespace tarvo::net::detail {

template <typename F>
base::Task<std::invoke_result_t<F&>> call_on_strand(const base::Executor& strand, F f) {
  namespace asio = boost::asio;
  using R = std::invoke_result_t<F&>;
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [](auto handler, const base::Executor& on, F fn) {
        asio::dispatch(on, [h = std::move(handler), fn = std::move(fn)]() mutable {
          R r = fn();
          // Posted, never run inline: a caller whose steps all complete at once would otherwise
          // nest deeper with every step.
          const auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), r = std::move(r)]() mutable { std::move(h)(std::move(r)); });
        });
      },
      asio::use_awaitable, strand, std::move(f));
}

// What one step of a stream operation on the strand came to: its result, or the notification's
// generation to wait past before the next step.
template <typename T>
struct Step {
  std::optional<T> result;
  std::uint64_t seen = 0;
};

}  // namespace tarvo::net::detail
