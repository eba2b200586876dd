#pragma once
// Running two waits side by side and taking both results, e.g. preparing the next chunk of a file
// while the current one is on its way.

#include "tarvo/base/async/task.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <tuple>

namespace tarvo::base {

template <typename A, typename B>
auto join(Task<A> a, Task<B> b) -> Task<std::tuple<A, B>> {
  using namespace asio::experimental::awaitable_operators;
  auto both = std::move(a) && std::move(b);
  co_return co_await std::move(both);
}

}  // namespace tarvo::base
